#pragma once
// Characters turned into text: UTF-8 encoding and the quoted forms used in error messages.

#include <string>
#include <string_view>

namespace json_stream_parser {

constexpr bool is_scalar_value(char32_t c) noexcept {
    return c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF);
}

// `c` must be a scalar value.
inline void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        const char bytes[] = {static_cast<char>(0xC0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F))};
        out.append(bytes, 2);
    } else if (c < 0x10000) {
        const char bytes[] = {static_cast<char>(0xE0 | (c >> 12)),
                              static_cast<char>(0x80 | ((c >> 6) & 0x3F)),
                              static_cast<char>(0x80 | (c & 0x3F))};
        out.append(bytes, 3);
    } else {
        const char bytes[] = {static_cast<char>(0xF0 | (c >> 18)),
                              static_cast<char>(0x80 | ((c >> 12) & 0x3F)),
                              static_cast<char>(0x80 | ((c >> 6) & 0x3F)),
                              static_cast<char>(0x80 | (c & 0x3F))};
        out.append(bytes, 4);
    }
}

// The character as it stands, or `\u{d800}` for a value that is no character at all.
std::string character_text(char32_t c);

// A character list as `['a', '\n', 'b']`; quotes, backslashes and control characters escaped.
std::string character_list_text(std::string_view utf8);

}  // namespace json_stream_parser
