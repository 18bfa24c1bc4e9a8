/*
 * Brings a set of model files into a local cache and blocks until they are there. The names are
 * checked first, then the absent files are listed, and only if there are some does a coroutine run
 * on a private io_context to fetch them in turn. A download streams into a temporary sibling and
 * gets its final name only once it agrees with whatever size and checksum the answer announced.
 * The first failure ends the call; files already renamed stay and are skipped next time.
 */
#include "platform/ort/model_fetch.hpp"

#include <openssl/evp.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <cctype>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>

#include "platform/http/client.hpp"

namespace platform::ort {

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

constexpr std::size_t kBarWidth = 30;

// High half first and in lower case, so 0xA5 gives "a5" and the result compares directly with
// announced_sha256, which lowers its value too.
std::string hex_of(const unsigned char* digest, unsigned length) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned i = 0; i < length; ++i) {
        hex += kHex[digest[i] >> 4];
        hex += kHex[digest[i] & 0xF];
    }
    return hex;
}

// The SHA-256 the hub announces for a large file: X-Linked-Etag on its /resolve/ answer, which
// redirects to a CDN. The CDN's own ETag is some other hash of its choosing and is not read.
std::optional<std::string> announced_sha256(const http::ResponseStream& stream) {
    std::optional<std::string_view> value;
    for (const auto& headers : stream.redirect_headers())
        if ((value = http::find_header(headers, "X-Linked-Etag"))) break;
    if (!value) value = http::find_header(stream.headers(), "X-Linked-Etag");
    if (!value) return std::nullopt;
    std::string v(*value);
    // An ETag may be marked weak and is normally quoted: W/"ab12" is reduced to ab12 before its
    // form is tested.
    if (v.starts_with("W/")) v.erase(0, 2);
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    // A value that is not 64 hex digits counts as not announced, and download then has no checksum
    // to compare. The lambda takes unsigned char because isxdigit is undefined for negative
    // values.
    if (v.size() != 64 || !std::ranges::all_of(v, [](unsigned char c) { return std::isxdigit(c); })) return std::nullopt;
    for (auto& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return v;
}

// Empty for a missing, empty or non-numeric header; download then skips the length test and the
// bar shows no total.
std::optional<std::uint64_t> announced_size(const http::Headers& headers) {
    auto value = http::find_header(headers, "Content-Length");
    if (!value || value->empty()) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : *value) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return n;
}

class ProgressBar {
public:
    ProgressBar(std::ostream* out, std::string name, std::optional<std::uint64_t> total)
        : out_(out), name_(std::move(name)), total_(total) {}

    void advance(std::uint64_t received) {
        if (!out_) return;
        // With 512 of 1024 bytes this gives 15 of the 30 cells. The test on the total avoids a
        // division by zero.
        std::size_t filled = total_ && *total_ > 0 ? static_cast<std::size_t>(received * kBarWidth / *total_) : 0;
        if (filled == last_filled_ && received != total_.value_or(0)) return;
        last_filled_ = filled;
        *out_ << '\r' << name_ << " [" << std::string(filled, '#') << std::string(kBarWidth - filled, ' ') << "] "
              << received / 1024 << " KiB";
        if (total_) *out_ << " / " << *total_ / 1024 << " KiB";
        out_->flush();
    }
    void finish() {
        if (out_) *out_ << '\n';
    }

private:
    std::ostream* out_;
    std::string name_;
    std::optional<std::uint64_t> total_;
    // The largest value, which no cell count equals, so the first advance draws even an empty bar.
    std::size_t last_filled_ = static_cast<std::size_t>(-1);
};

// A temporary file that is removed unless it was renamed into place.
struct TemporaryFile {
    fs::path path;
    bool kept = false;
    ~TemporaryFile() {
        if (!kept) {
            std::error_code ignored;
            fs::remove(path, ignored);
        }
    }
};

// A name in the target's own directory keeps the final rename within one file system. The process
// id separates processes and the counter separates calls within one, as in model.onnx.part-4711-0.
fs::path temporary_name(const fs::path& target) {
    static std::atomic<unsigned> counter{0};
    return target.parent_path() /
           (target.filename().string() + ".part-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
}

asio::awaitable<Result<void>> download(const http::Client& client, std::string url, const fs::path& target,
                                       const std::string& name, const FetchSettings& settings) {
    // A named request: g++ 12 frees a braced temporary argument of a coroutine twice.
    http::ClientRequest request;
    request.url = url;
    auto opened = co_await client.open(std::move(request));
    if (!opened) co_return std::unexpected(Error{"Failed to download " + url + ": " + opened.error().message});
    auto& stream = *opened;
    if (stream.status() != 200)
        co_return std::unexpected(Error{"Failed to download " + url + ": the hub answered " + std::to_string(stream.status())});
    const auto size = announced_size(stream.headers());
    const auto sha256 = announced_sha256(stream);

    // Declared before the stream, hence destroyed after it: on an early return the file is closed,
    // then removed.
    TemporaryFile temporary{temporary_name(target)};
    std::ofstream out(temporary.path, std::ios::binary | std::ios::trunc);
    if (!out) co_return std::unexpected(Error{"Failed to write " + temporary.path.string()});

    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> digest(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr);
    ProgressBar bar(settings.show_progress ? (settings.progress_stream ? settings.progress_stream : &std::cerr) : nullptr,
                    name, size);
    std::uint64_t received = 0;
    for (;;) {
        auto piece = co_await stream.next_piece();
        if (!piece) {
            bar.finish();
            co_return std::unexpected(Error{"Failed to download " + url + ": " + piece.error().message});
        }
        if (!*piece) break;
        const auto& bytes = **piece;
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        EVP_DigestUpdate(digest.get(), bytes.data(), bytes.size());
        received += bytes.size();
        bar.advance(received);
    }
    bar.finish();
    out.close();
    // Stream errors stick, so this one test after close covers each write above and the last
    // flush.
    if (!out) co_return std::unexpected(Error{"Failed to write " + temporary.path.string()});
    if (size && received != *size)
        co_return std::unexpected(Error{"Incomplete download of " + url + ": " + std::to_string(received) + " of " +
                                        std::to_string(*size) + " bytes"});
    if (sha256) {
        unsigned char sum[EVP_MAX_MD_SIZE];
        unsigned length = 0;
        EVP_DigestFinal_ex(digest.get(), sum, &length);
        if (hex_of(sum, length) != *sha256)
            co_return std::unexpected(Error{"Checksum mismatch for " + url + ": the hub announced " + *sha256});
    }
    std::error_code ec;
    // Renaming within a directory replaces the target in one step, so other processes see no
    // partial model file.
    fs::rename(temporary.path, target, ec);
    if (ec) co_return std::unexpected(Error{"Failed to move " + temporary.path.string() + " into place: " + ec.message()});
    temporary.kept = true;
    co_return Result<void>{};
}

// Refuses repository and file paths that could leave the cache directory.
bool safe_relative(std::string_view path) {
    // Checks by component: "a/../b" is refused, while "a..b" passes.
    if (path.empty() || path.front() == '/') return false;
    for (const auto& part : fs::path(path))
        if (part == ".." || part == ".") return false;
    return true;
}

}  // namespace

// The slash of the repository turns into two dashes so that it stays one folder: "org/name" at
// "main" becomes models--org--name/main.
fs::path model_directory(const ModelSource& source, const fs::path& cache_dir) {
    std::string folder = "models--";
    for (char c : source.repository) folder += c == '/' ? std::string("--") : std::string(1, c);
    return cache_dir / folder / source.revision;
}

Result<fs::path> fetch_model_files(const ModelSource& source, const FetchSettings& settings) {
    // Done before the paths are built, because joining an absolute path would discard the cache
    // directory in front of it.
    if (!safe_relative(source.repository) || !safe_relative(source.revision))
        return std::unexpected(Error{"Invalid model repository \"" + source.repository + "\""});
    const auto directory = model_directory(source, settings.cache_dir);
    std::vector<std::string> missing;
    for (const auto& file : source.files) {
        if (!safe_relative(file)) return std::unexpected(Error{"Invalid model file name \"" + file + "\""});
        if (!fs::is_regular_file(directory / file)) missing.push_back(file);
    }
    if (missing.empty()) return directory;

    asio::io_context io;
    http::Client client;
    auto endpoint = settings.hub_endpoint;
    while (endpoint.ends_with('/')) endpoint.pop_back();
    // Captures by reference, so this closure and the locals it uses have to outlive the coroutine;
    // they do, as io.run() returns before they go.
    auto fetch_all = [&]() -> asio::awaitable<Result<void>> {
        for (const auto& file : missing) {
            const auto target = directory / file;
            std::error_code ec;
            fs::create_directories(target.parent_path(), ec);
            if (ec) co_return std::unexpected(Error{"Failed to create " + target.parent_path().string() + ": " + ec.message()});
            auto url = endpoint + "/" + source.repository + "/resolve/" + source.revision + "/" + file;
            if (auto r = co_await download(client, url, target, file, settings); !r) co_return r;
        }
        co_return Result<void>{};
    };
    // co_spawn only queues the coroutine; io.run() does the work on this thread and returns when
    // it has ended, so the future is ready by then. get() rethrows what escaped from the
    // coroutine.
    auto done = asio::co_spawn(io, fetch_all(), asio::use_future);
    io.run();
    try {
        auto fetched = done.get();
        if (!fetched) return std::unexpected(fetched.error());
    } catch (const std::exception& e) {
        return std::unexpected(Error{std::string("Failed to download the model files: ") + e.what()});
    }
    return directory;
}

}  // namespace platform::ort
