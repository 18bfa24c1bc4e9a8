#pragma once
// Text helpers that follow Python's str: code points, not bytes (UTF-8 read and written by
// platform/text/utf8.hpp).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/text/utf8.hpp"

namespace platform::jinja {

namespace utf8 = platform::text::utf8;

}  // namespace platform::jinja

namespace platform::jinja::text {

std::size_t code_point_count(std::string_view s);
// Byte offsets of every code point, plus the end.
void code_point_offsets(std::string_view s, std::vector<std::size_t>& offsets);
bool is_space(char32_t cp);
// Python's str.strip() with the default (whitespace) or an explicit set of characters.
std::string_view strip(std::string_view s, bool left, bool right);
std::string strip_chars(std::string_view s, std::string_view chars);
std::string lower(std::string_view s);
std::string upper(std::string_view s);

// Python's repr() of a float: the shortest text that reads back the same, "1.0", "1e+16".
std::string format_float(double d);
// Python's repr() of a str, quotes included.
void append_string_repr(std::string_view s, std::string& out);

}  // namespace platform::jinja::text
