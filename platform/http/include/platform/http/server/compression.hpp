#pragma once
// Response compression as a service layer. The coding is chosen from the request's
// Accept-Encoding by q-value (ties go to br, then zstd, gzip, deflate; q=0 refuses a coding, "*"
// stands for the codings not named). Left alone: bodies below min_size bytes, event streams,
// "application/grpc", images other than "image/svg+xml", fonts that are compressed already (WOFF,
// WOFF2), responses that already carry a Content-Encoding (precompressed files), and 204/304
// answers. Vary names accept-encoding once, beside what the handler put there.

#include <cstddef>
#include <expected>
#include <span>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/server/router.hpp"

namespace platform::http {

enum class Coding { Br, Zstd, Gzip, Deflate };

std::string_view coding_name(Coding coding);

struct CompressionOptions {
    std::size_t min_size = 32;
    // Levels: zlib's and zstd's defaults; brotli's default (11) costs too much per page, so 4.
    int gzip_level = 6;
    int brotli_quality = 4;
    int zstd_level = 3;
};

Middleware compression(CompressionOptions options = {});

// Whether a body of this content type is worth a Content-Encoding; the rule of the layer above,
// also used to leave precompressed variants of such files unserved.
bool compressible_type(std::string_view content_type);

// The coding an Accept-Encoding value prefers among those offered; none for identity.
inline constexpr Coding kAllCodings[] = {Coding::Br, Coding::Zstd, Coding::Gzip, Coding::Deflate};
std::optional<Coding> negotiate_coding(std::string_view accept_encoding, std::span<const Coding> offered = kAllCodings);

// One body compressed; the message of the library on failure.
std::expected<std::string, std::string> compress(Coding coding, std::string_view bytes,
                                                 const CompressionOptions& options = {});

}  // namespace platform::http
