/*
 * Turns a stored file name and MIME type into header values, byte by byte. The name gets a quoted
 * form and, where needed, an encoded one; the type is kept whole or replaced.
 */
#include "routes/index/download_headers.hpp"

#include <fmt/format.h>

namespace html_router::routes {

namespace {

bool plain_ascii(unsigned char c) { return c >= 0x20 && c < 0x7F && c != '"' && c != '\\'; }

// RFC 5987 attr-char: letters, digits and "!#$&+-.^_`|~".
bool attr_char(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("!#$&+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

std::string attachment_disposition(std::string_view file_name) {
    std::string fallback;
    std::string encoded;
    for (unsigned char c : file_name) {
        // The UTF-8 name "é" is the bytes C3 A9, so it gives "__" here and "%C3%A9" in the encoded
        // form.
        fallback.push_back(plain_ascii(c) ? static_cast<char>(c) : '_');
        if (attr_char(c)) encoded.push_back(static_cast<char>(c));
        else encoded += fmt::format("%{:02X}", c);
    }
    if (fallback.empty()) return "attachment";
    std::string value = "attachment; filename=\"" + fallback + "\"";
    // A space is encoded but also allowed in quotes, so "a b.txt" needs no second form.
    if (fallback != file_name) value += "; filename*=UTF-8''" + encoded;
    return value;
}

std::string download_content_type(std::string_view mime_type) {
    bool visible = !mime_type.empty() && mime_type.find('/') != std::string_view::npos;
    for (unsigned char c : mime_type) visible = visible && c >= 0x20 && c < 0x7F;
    return visible ? std::string(mime_type) : std::string("application/octet-stream");
}

}  // namespace html_router::routes
