/*
 * Encodes form parts as one multipart/form-data body and returns it with the matching Content-Type
 * value. The boundary is settled before the first byte is written, because it must not occur in
 * the data it separates; both results carry the same one, so they have to be sent together.
 */
#include "platform/http/client_multipart.hpp"

#include <openssl/rand.h>

#include <fmt/format.h>

#include <algorithm>

namespace platform::http {

namespace {

std::string random_boundary() {
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1) {
        // Without the generator a fixed prefix still works; the collision check below keeps it safe.
        std::fill(std::begin(bytes), std::end(bytes), 0x5a);
    }
    // Sixteen bytes as two hex digits each make 32 characters after the prefix.
    std::string out = "velka-";
    for (auto b : bytes) out += fmt::format("{:02x}", b);
    return out;
}

// Keeps a name inside its quoted parameter.
std::string quoted(std::string_view value) {
    std::string out;
    for (char c : value) {
        // A quote would end the parameter and a line break the header: a"b becomes a%22b.
        if (c == '"') out += "%22";
        else if (c == '\r') out += "%0D";
        else if (c == '\n') out += "%0A";
        else out += c;
    }
    return out;
}

// Line breaks are dropped, so a value cannot start a header line of its own.
std::string header_value(std::string_view value) {
    std::string out;
    for (char c : value) {
        if (c != '\r' && c != '\n') out += c;
    }
    return out;
}

bool occurs_in(std::span<const MultipartPart> parts, const std::string& boundary) {
    return std::ranges::any_of(parts, [&](const MultipartPart& p) {
        return p.data.find(boundary) != std::string::npos;
    });
}

}  // namespace

MultipartBody encode_multipart(std::span<const MultipartPart> parts) {
    std::string boundary = random_boundary();
    while (occurs_in(parts, boundary)) boundary += random_boundary();
    std::string bytes;
    for (const auto& part : parts) {
        bytes += "--" + boundary + "\r\n";
        bytes += "Content-Disposition: form-data; name=\"" + quoted(part.name) + "\"";
        if (part.file_name) bytes += "; filename=\"" + quoted(*part.file_name) + "\"";
        bytes += "\r\n";
        if (part.content_type) bytes += "Content-Type: " + header_value(*part.content_type) + "\r\n";
        // The empty line ends the part's headers.
        bytes += "\r\n";
        bytes += part.data;
        // This line break belongs to the delimiter that follows, not to the data.
        bytes += "\r\n";
    }
    // The trailing dashes close the body; with no parts this line is all of it.
    bytes += "--" + boundary + "--\r\n";
    return {"multipart/form-data; boundary=" + boundary, std::move(bytes)};
}

}  // namespace platform::http
