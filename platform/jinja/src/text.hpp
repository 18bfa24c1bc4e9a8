#pragma once
// Text helpers that follow Python's str: code points, not bytes.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform::jinja::text {

// Length of the UTF-8 sequence that starts with this byte (1 for stray bytes).
std::size_t sequence_length(unsigned char lead);
std::size_t code_point_count(std::string_view s);
// Byte offsets of every code point, plus the end.
void code_point_offsets(std::string_view s, std::vector<std::size_t>& offsets);
char32_t decode(std::string_view s, std::size_t& pos);
void append_utf8(char32_t cp, std::string& out);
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
