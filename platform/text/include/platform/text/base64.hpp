#pragma once
// Standard base64 (RFC 4648 alphabet with "+" and "/", "=" padding), as data URLs and the
// DevTools protocol write binary data.

#include <expected>
#include <string>
#include <string_view>

namespace platform::text {

std::string base64_encode(std::string_view bytes);

// Refuses characters outside the alphabet, a length that is not a multiple of four and padding
// anywhere but at the end; the text says what was wrong.
std::expected<std::string, std::string> base64_decode(std::string_view text);

}  // namespace platform::text
