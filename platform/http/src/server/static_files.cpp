/*
 * Answers GET and HEAD requests from a fixed set of files held in memory. The constructor does the
 * costly work once: it computes the entity tags, folds precompressed siblings into the entry of
 * their original and builds the catalog. endpoint() hands out a handler that shares that catalog,
 * and serve_file then finds the path, picks a representation and answers 200 or 304. The catalog
 * is complete before it is shared and requests only read it, so they need no lock. It stores views
 * of the file bytes, so the storage behind them must outlive it.
 */
#include "platform/http/server/static_files.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <map>

#include "percent.hpp"
#include "platform/http/server/compression.hpp"

namespace platform::http {

// One form in which a file can be sent. Each form has its own tag because its bytes differ: a
// client holding the gzip form must not be told that the brotli form is unchanged.
struct Representation {
    std::optional<Coding> coding;  // none for the file itself
    std::string_view bytes;
    std::string etag;
};

// variants stays empty when the type gains nothing from compression or no compressed sibling was
// given. Its elements have their coding set, while identity has none.
struct StaticEntry {
    std::string_view content_type;
    Representation identity;
    std::vector<Representation> variants;
};

struct StaticFiles::Catalog {
    // Keyed by the path exactly as the file list gave it, so lookups are case-sensitive.
    std::map<std::string, StaticEntry, std::less<>> entries;
    StaticFilesOptions options;
};

namespace {

// The constructor walks this table in order, so an entry's variants, and the codings offered to
// negotiate_coding, follow the same order.
constexpr std::pair<std::string_view, Coding> kVariantSuffixes[] = {
    {".br", Coding::Br}, {".zst", Coding::Zstd}, {".gz", Coding::Gzip}};

// Hashes the content, so the tag changes with the bytes and survives a restart. The first 16 bytes
// of the SHA-256 digest become 32 hex digits; the quotes are part of the tag, since tag_listed
// compares them too.
std::string entity_tag(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string tag = "\"";
    for (unsigned int i = 0; i < 16 && i < size; ++i) {
        tag.push_back(kHex[digest[i] >> 4]);
        tag.push_back(kHex[digest[i] & 15]);
    }
    tag.push_back('"');
    return tag;
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// Weak comparison, as If-None-Match asks.
bool tag_listed(std::string_view if_none_match, std::string_view tag) {
    // For a tag "b", the header value "a", W/"b" fails on its first item, then matches on the
    // second once the space and the W/ are gone. Splitting at bare commas is enough because tags
    // from entity_tag hold only quotes and hex digits.
    while (!if_none_match.empty()) {
        auto comma = if_none_match.find(',');
        std::string_view item = trim(if_none_match.substr(0, comma));
        if_none_match = comma == std::string_view::npos ? std::string_view() : if_none_match.substr(comma + 1);
        // The star matches whatever is there; serve_file gets here only after it has found an
        // entry.
        if (item == "*") return true;
        if (item.starts_with("W/")) item.remove_prefix(2);
        if (item == tag) return true;
    }
    return false;
}

// The file a request path names, or none for paths that may not name one.
std::optional<std::string> file_path(std::string_view rest) {
    // Decoding comes before the checks, so that an escaped form such as %2e%2e/x is judged as
    // ../x.
    std::string decoded = percent::decode(rest);
    if (decoded.find('\0') != std::string::npos) return std::nullopt;
    std::string_view segments = decoded;
    // Only a whole segment equal to ".." is refused: a/../b yields none, while a..b and ... pass.
    while (true) {
        auto slash = segments.find('/');
        if (segments.substr(0, slash) == "..") return std::nullopt;
        if (slash == std::string_view::npos) break;
        segments = segments.substr(slash + 1);
    }
    // Both "" and "docs/" lead to an index.html, but "docs" without the slash is looked up as it
    // stands.
    if (decoded.empty() || decoded.ends_with('/')) decoded += "index.html";
    return decoded;
}

// The catalog is taken by value so that the coroutine itself keeps it alive. The request is only
// referenced and must outlive the coroutine.
asio::awaitable<Response> serve_file(std::shared_ptr<const StaticFiles::Catalog> catalog, Request& request) {
    if (request.method() != beast_http::verb::get && request.method() != beast_http::verb::head) {
        Response refused = Response::empty(beast_http::status::method_not_allowed);
        refused.set_header(beast_http::field::allow, "GET, HEAD");
        co_return refused;
    }
    auto path = file_path(request.rest_path());
    // A refused path takes the same way out as an unknown one, so both answer 404.
    auto found = path ? catalog->entries.find(*path) : catalog->entries.end();
    if (found == catalog->entries.end()) co_return Response::empty(beast_http::status::not_found);
    const StaticEntry& entry = found->second;

    // The plain file remains the choice when the client sends no Accept-Encoding or no coding is
    // agreed on.
    const Representation* chosen = &entry.identity;
    if (!entry.variants.empty()) {
        if (auto accept = request.header(beast_http::field::accept_encoding)) {
            std::vector<Coding> offered;
            for (const auto& variant : entry.variants) offered.push_back(*variant.coding);
            auto coding = negotiate_coding(*accept, offered);
            for (const auto& variant : entry.variants)
                if (coding && variant.coding == coding) chosen = &variant;
        }
    }

    Response response(beast_http::status::ok);
    response.set_header(beast_http::field::content_type, entry.content_type);
    response.set_header(beast_http::field::etag, chosen->etag);
    response.set_header(beast_http::field::cache_control, catalog->options.cache_control);
    // Set even when the plain file is sent, and on a 304 too: the choice depended on the request
    // header, and a shared cache must not give one client's coding to another.
    if (!entry.variants.empty()) response.set_header(beast_http::field::vary, "accept-encoding");
    // Compared with the chosen form only, so negotiation has to come first. A 304 keeps the tag,
    // cache-control and vary headers, but drops the content type as it has no body.
    if (auto if_none_match = request.header(beast_http::field::if_none_match);
        if_none_match && tag_listed(*if_none_match, chosen->etag)) {
        response.set_status(beast_http::status::not_modified);
        response.headers().erase(beast_http::field::content_type);
        co_return response;
    }
    if (chosen->coding) response.set_header(beast_http::field::content_encoding, coding_name(*chosen->coding));
    response.set_body(StaticBytes{chosen->bytes});
    co_return response;
}

}  // namespace

StaticFiles::StaticFiles(std::vector<StaticFile> files, StaticFilesOptions options) {
    auto catalog = std::make_shared<Catalog>();
    catalog->options = std::move(options);
    // "app.js.gz" counts as a variant only if "app.js" is listed as well; a lone "backup.gz" is a
    // file in its own right. A variant gets no entry, so asking for its own path answers 404.
    auto is_variant = [&](std::string_view path) {
        for (auto [suffix, coding] : kVariantSuffixes) {
            if (!path.ends_with(suffix)) continue;
            auto original = path.substr(0, path.size() - suffix.size());
            if (std::any_of(files.begin(), files.end(), [&](const StaticFile& f) { return f.path == original; }))
                return true;
        }
        return false;
    };
    for (const auto& file : files) {
        if (is_variant(file.path)) continue;
        StaticEntry entry{content_type_for(file.path), {std::nullopt, file.bytes, entity_tag(file.bytes)}, {}};
        // An image or a packed font gains nothing from a coding: it is served as it is.
        if (!compressible_type(entry.content_type)) {
            catalog->entries.emplace(std::string(file.path), std::move(entry));
            continue;
        }
        for (auto [suffix, coding] : kVariantSuffixes) {
            std::string name = std::string(file.path) + std::string(suffix);
            auto variant = std::find_if(files.begin(), files.end(), [&](const StaticFile& f) { return f.path == name; });
            if (variant != files.end()) entry.variants.push_back({coding, variant->bytes, entity_tag(variant->bytes)});
        }
        // emplace keeps the existing entry, so of two files with the same path the first one wins.
        catalog->entries.emplace(std::string(file.path), std::move(entry));
    }
    catalog_ = std::move(catalog);
}

Endpoint StaticFiles::endpoint() const {
    // The handler holds its own reference to the catalog and may outlive the StaticFiles object.
    return [catalog = catalog_](Request& request) { return serve_file(catalog, request); };
}

std::string_view StaticFiles::content_type_for(std::string_view path) {
    static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
        {".css", "text/css"},
        {".js", "text/javascript"},
        {".mjs", "text/javascript"},
        {".json", "application/json"},
        {".webmanifest", "application/manifest+json"},
        {".html", "text/html"},
        {".htm", "text/html"},
        {".txt", "text/plain"},
        {".map", "application/json"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},
        {".webp", "image/webp"},
        {".ico", "image/x-icon"},
        {".woff2", "font/woff2"},
        {".woff", "font/woff"},
        {".ttf", "font/ttf"},
        {".otf", "font/otf"},
        {".eot", "application/vnd.ms-fontobject"},
        {".wasm", "application/wasm"},
        {".pdf", "application/pdf"},
    };
    // Directories are cut off first, so the dot in "v1.2/README" is not taken for the start of an
    // extension.
    auto slash = path.rfind('/');
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    // The last dot decides: "app.js.map" is looked up as ".map".
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos) return "application/octet-stream";
    std::string extension(name.substr(dot));
    // "LOGO.PNG" must find ".png". The parameter is unsigned char because tolower is undefined for
    // negative values.
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (auto [ext, type] : kTypes)
        if (ext == extension) return type;
    return "application/octet-stream";
}

}  // namespace platform::http
