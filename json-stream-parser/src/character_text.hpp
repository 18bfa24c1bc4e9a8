#pragma once
// Characters turned into text: UTF-8 encoding and the quoted forms used in error messages.

#include <string>
#include <string_view>

namespace json_stream_parser {

constexpr bool is_scalar_value(char32_t c) noexcept {
    return c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF);
}

void append_utf8_multibyte(std::string& out, char32_t c);

// `c` must be a scalar value. ASCII, by far the most common, stays inline.
inline void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) [[likely]] {
        out.push_back(static_cast<char>(c));
    } else {
        append_utf8_multibyte(out, c);
    }
}

// The character as it stands, or `\u{d800}` for a value that is no character at all.
std::string character_text(char32_t c);

// A character list as `['a', '\n', 'b']`; quotes, backslashes and control characters escaped.
std::string character_list_text(std::string_view utf8);

}  // namespace json_stream_parser
