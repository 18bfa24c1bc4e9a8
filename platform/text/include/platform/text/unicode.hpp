#pragma once
// Unicode measures of UTF-8 text: code points counted and cut, White_Space trimmed, and the
// quoted debug form of a text. Invalid UTF-8 never fails: an ill-formed sequence counts as one
// code point and is kept as it is.

#include <cstddef>
#include <string>
#include <string_view>

namespace platform::text {

// The number of code points.
std::size_t code_point_count(std::string_view text);

// The first `count` code points (the whole text when it is shorter), never cut inside one.
std::string_view first_code_points(std::string_view text, std::size_t count);
// The same, shortened further to at most `max_bytes` bytes, still never cut inside a code point.
std::string_view first_code_points(std::string_view text, std::size_t count, std::size_t max_bytes);

// The text without the code points of the Unicode White_Space property at both ends.
std::string_view trim_white_space(std::string_view text);

// The control characters (category Cc: C0, DEL and C1), which every quoted form of the system
// writes as an escape rather than as they are.
constexpr bool is_control(char32_t c) noexcept { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// The text between double quotes with `"` `\` and line feed, carriage return, tab and NUL
// escaped (\" \\ \n \r \t \0); code points of the categories Cc, Cf, Cs, Co, Cn, Zl, Zp and Zs
// (but the space) and those with Grapheme_Extend written as \u{hex}; everything else as it is.
std::string debug_quote(std::string_view text);

}  // namespace platform::text
