#pragma once
// Characters turned into text: the quoted forms used in error messages.

#include <string>
#include <string_view>

#include "platform/text/utf8.hpp"

namespace json_stream_parser {

namespace utf8 = platform::text::utf8;
using utf8::is_scalar_value;

// The character as it stands, or `\u{d800}` for a value that is no character at all.
std::string character_text(char32_t c);

// Error texts show this much of a key or buffer: a text of any length costs the same to report.
inline constexpr std::size_t kShownCharacters = 64;

// A character list as `['a', '\n', 'b']`; quotes, backslashes and control characters escaped.
// After kShownCharacters characters the list ends with `...`.
std::string character_list_text(std::string_view utf8);

// The text itself, or its first `characters` characters followed by "...".
std::string shortened(std::string_view utf8, std::size_t characters = kShownCharacters);

}  // namespace json_stream_parser
