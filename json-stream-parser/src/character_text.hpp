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

// A character list as `['a', '\n', 'b']`; quotes, backslashes and control characters escaped.
std::string character_list_text(std::string_view utf8);

}  // namespace json_stream_parser
