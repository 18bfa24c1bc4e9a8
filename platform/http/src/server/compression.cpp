/*
 * Picks a content coding from Accept-Encoding and compresses finished response bodies with it. The
 * middleware negotiates first, runs the next endpoint, then passes the response through a row of
 * tests, each of which can return it as it is. Only a body that passes them all reaches compress,
 * which hands the bytes to zlib, Brotli or Zstandard. A compression error is not passed on: the
 * client then gets the uncompressed body.
 */
#include "platform/http/server/compression.hpp"

#include <brotli/encode.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cctype>
#include <vector>

#include "header_text.hpp"

namespace platform::http {
namespace {

using header_text::iequals;
using header_text::trim;

// q as thousandths; a malformed q refuses the coding rather than guessing.
int parse_q(std::string_view params) {
    // Without a q parameter the coding has full weight; other parameters are skipped.
    int q = 1000;
    while (!params.empty()) {
        auto semi = params.find(';');
        std::string_view param = trim(params.substr(0, semi));
        params = semi == std::string_view::npos ? std::string_view() : params.substr(semi + 1);
        auto eq = param.find('=');
        if (eq == std::string_view::npos || !iequals(trim(param.substr(0, eq)), "q")) continue;
        std::string_view value = trim(param.substr(eq + 1));
        if (value.empty() || (value[0] != '0' && value[0] != '1')) return 0;
        int whole = value[0] - '0';
        int thousandths = 0, digits = 0;
        if (value.size() > 1) {
            if (value[1] != '.') return 0;
            // "0.5" reads 5 after one digit, and the padding below turns it into 500. A fourth
            // digit makes the whole value malformed.
            for (char c : value.substr(2)) {
                if (c < '0' || c > '9' || ++digits > 3) return 0;
                thousandths = thousandths * 10 + (c - '0');
            }
            while (digits++ < 3) thousandths *= 10;
        }
        // "1.5" is cut to 1000 rather than refused.
        q = std::min(1000, whole * 1000 + thousandths);
    }
    return q;
}

struct Offer {
    Coding coding;
    // Differs from 0, which is an explicit refusal: only an unnamed coding takes the weight of
    // "*".
    int q = -1;  // not named
};

std::expected<std::string, std::string> zlib_compress(std::string_view bytes, int level, int window_bits) {
    z_stream stream{};
    if (deflateInit2(&stream, level, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return std::unexpected("deflateInit2 failed");
    // The bound is known only after deflateInit2. A buffer of this size lets one deflate call with
    // Z_FINISH take the whole input.
    std::string out(deflateBound(&stream, bytes.size()) + 32, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    stream.avail_in = static_cast<uInt>(bytes.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    int result = deflate(&stream, Z_FINISH);
    // total_out is read before deflateEnd, which comes ahead of the result test so that the stream
    // is freed on failure too.
    out.resize(stream.total_out);
    deflateEnd(&stream);
    if (result != Z_STREAM_END) return std::unexpected("deflate failed");
    return out;
}

// True when a Vary value already covers Accept-Encoding, so it is not named twice.
bool varies_on_accept_encoding(const beast_http::fields& headers) {
    // Vary may be repeated, and each field may hold a list, so both levels are walked.
    auto [first, last] = headers.equal_range(beast_http::field::vary);
    for (auto it = first; it != last; ++it) {
        std::string_view value = it->value();
        while (!value.empty()) {
            auto comma = value.find(',');
            std::string_view item = trim(value.substr(0, comma));
            if (item == "*" || iequals(item, "accept-encoding")) return true;
            value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
        }
    }
    return false;
}

}  // namespace

// Matches by prefix and without regard to case, so parameters do not matter: "text/event-stream;
// charset=utf-8" is still excluded. A type not listed here, even an empty one, counts as
// compressible.
bool compressible_type(std::string_view content_type) {
    auto lower_starts = [&](std::string_view prefix) {
        return content_type.size() >= prefix.size() && iequals(content_type.substr(0, prefix.size()), prefix);
    };
    if (lower_starts("application/grpc")) return false;
    if (lower_starts("text/event-stream")) return false;
    // SVG is text, unlike the usual image formats, which are compressed already.
    if (lower_starts("image/")) return lower_starts("image/svg+xml");
    // WOFF and WOFF2 carry their own compression; TrueType, OpenType and EOT do not.
    for (std::string_view packed : {"font/woff", "application/font-woff"})
        if (lower_starts(packed)) return false;
    return true;
}

// These names serve both to match Accept-Encoding and to fill Content-Encoding, so they must stay
// the registered tokens.
std::string_view coding_name(Coding coding) {
    switch (coding) {
    case Coding::Br: return "br";
    case Coding::Zstd: return "zstd";
    case Coding::Gzip: return "gzip";
    case Coding::Deflate: return "deflate";
    }
    return "identity";
}

// The client's weights decide, and the order of the list below breaks ties. "gzip, br" gives br if
// both are offered, while "gzip, br;q=0.8" gives gzip with 1000 against 800. No value means the
// body should go out uncompressed.
std::optional<Coding> negotiate_coding(std::string_view accept_encoding, std::span<const Coding> offered) {
    std::vector<Offer> offers;
    for (Coding coding : {Coding::Br, Coding::Zstd, Coding::Gzip, Coding::Deflate})
        if (std::find(offered.begin(), offered.end(), coding) != offered.end()) offers.push_back({coding});
    int wildcard = -1;
    while (!accept_encoding.empty()) {
        auto comma = accept_encoding.find(',');
        std::string_view item = trim(accept_encoding.substr(0, comma));
        accept_encoding = comma == std::string_view::npos ? std::string_view() : accept_encoding.substr(comma + 1);
        auto semi = item.find(';');
        std::string_view name = trim(item.substr(0, semi));
        int q = parse_q(semi == std::string_view::npos ? std::string_view() : item.substr(semi + 1));
        if (name == "*") {
            wildcard = q;
            continue;
        }
        for (auto& offer : offers)
            if (iequals(name, coding_name(offer.coding)) || (offer.coding == Coding::Gzip && iequals(name, "x-gzip")))
                offer.q = std::max(offer.q, q);
    }
    const Offer* best = nullptr;
    for (const auto& offer : offers) {
        // With "br;q=0, *;q=0.5", br stays at 0 and the other offered codings get 500, so zstd
        // wins if offered.
        int q = offer.q >= 0 ? offer.q : wildcard;
        // The strict comparison keeps the earlier offer on a tie, and a weight of 0 or -1 never
        // qualifies.
        if (q > 0 && (!best || q > (best->q >= 0 ? best->q : wildcard))) best = &offer;
    }
    if (!best) return std::nullopt;
    return best->coding;
}

std::expected<std::string, std::string> compress(Coding coding, std::string_view bytes,
                                                 const CompressionOptions& options) {
    switch (coding) {
    // Adding 16 to the window bits makes zlib write a gzip header and trailer; the plain 15 below
    // gives the zlib format that HTTP calls deflate.
    case Coding::Gzip: return zlib_compress(bytes, options.gzip_level, 15 + 16);
    case Coding::Deflate: return zlib_compress(bytes, options.gzip_level, 15);
    case Coding::Br: {
        std::string out(BrotliEncoderMaxCompressedSize(bytes.size()) + 16, '\0');
        // Holds the buffer's capacity going in and the compressed length coming out.
        std::size_t size = out.size();
        if (!BrotliEncoderCompress(options.brotli_quality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                                   reinterpret_cast<const uint8_t*>(bytes.data()), &size,
                                   reinterpret_cast<uint8_t*>(out.data())))
            return std::unexpected("brotli compression failed");
        out.resize(size);
        return out;
    }
    case Coding::Zstd: {
        std::string out(ZSTD_compressBound(bytes.size()), '\0');
        // The result is either a length or an error code in the same type, so it must be tested
        // before the resize.
        std::size_t size = ZSTD_compress(out.data(), out.size(), bytes.data(), bytes.size(), options.zstd_level);
        if (ZSTD_isError(size)) return std::unexpected(std::string(ZSTD_getErrorName(size)));
        out.resize(size);
        return out;
    }
    }
    return std::unexpected("unknown coding");
}

Middleware compression(CompressionOptions options) {
    // options lives in the lambda and is read after the co_await, so the middleware object must
    // outlive the responses it is still working on.
    return [options](Request& request, const Endpoint& next) -> asio::awaitable<Response> {
        std::optional<Coding> coding;
        if (auto accept = request.header(beast_http::field::accept_encoding)) coding = negotiate_coding(*accept);
        Response response = co_await next(request);

        auto body = response.fixed_body();
        // A response without a fixed body, or one that already has a coding, is left alone;
        // encoding it again would stack two codings.
        if (!body || response.header(beast_http::field::content_encoding)) co_return response;
        auto status = response.status();
        if (status == beast_http::status::no_content || status == beast_http::status::not_modified) co_return response;
        if (!compressible_type(response.header(beast_http::field::content_type).value_or(""))) co_return response;
        if (body->size() < options.min_size) co_return response;
        // Vary is added even when no coding was agreed on: a cache must not give this plain answer
        // to a client that would have got a compressed one, or the reverse.
        if (!varies_on_accept_encoding(response.headers()))
            response.headers().insert(beast_http::field::vary, "accept-encoding");
        if (!coding) co_return response;
        auto compressed = compress(*coding, *body, options);
        if (!compressed) co_return response;
        response.set_body(std::move(*compressed));
        response.set_header(beast_http::field::content_encoding, coding_name(*coding));
        // A length set earlier counts the uncompressed bytes and would no longer match the body.
        response.headers().erase(beast_http::field::content_length);
        co_return response;
    };
}

}  // namespace platform::http
