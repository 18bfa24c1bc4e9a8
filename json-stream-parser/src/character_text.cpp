/*
 * Builds the readable pieces of error messages: one character, a quoted character list, or a text
 * cut to a limit. The list and the cut both walk the text with next_char, so a cut falls between
 * characters and a malformed byte counts as one.
 */
#include "character_text.hpp"

#include <cstdio>

#include "json_stream_parser/utf8.hpp"
#include "platform/text/unicode.hpp"

namespace json_stream_parser {
namespace {

std::string hex_escape(char32_t c) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "\\u{%x}", static_cast<unsigned>(c));
    return buffer;
}

void append_quoted(std::string& out, char32_t c) {
    out.push_back('\'');
    switch (c) {
    case U'\'': out += "\\'"; break;
    case U'\\': out += "\\\\"; break;
    case U'\n': out += "\\n"; break;
    case U'\r': out += "\\r"; break;
    case U'\t': out += "\\t"; break;
    default:
        if (platform::text::is_control(c)) {
            out += hex_escape(c);
        } else {
            utf8::append(out, c);
        }
    }
    out.push_back('\'');
}

}  // namespace

std::string character_text(char32_t c) {
    if (!is_scalar_value(c)) return hex_escape(c);
    std::string out;
    utf8::append(out, c);
    return out;
}

std::string character_list_text(std::string_view utf8) {
    std::string out = "[";
    std::size_t shown = 0;
    for (std::size_t pos = 0; pos < utf8.size(); ++shown) {
        if (pos > 0) out += ", ";
        // Tested only while text remains: exactly 64 characters are shown in full, and a 65th
        // turns into `...`.
        if (shown == kShownCharacters) {
            out += "...";
            break;
        }
        append_quoted(out, next_char(utf8, pos));
    }
    out += ']';
    return out;
}

std::string shortened(std::string_view utf8, std::size_t characters) {
    std::size_t pos = 0;
    for (std::size_t shown = 0; pos < utf8.size() && shown < characters; ++shown) (void)next_char(utf8, pos);
    // The walk reached the end within the limit, so nothing was cut and no dots are added.
    if (pos == utf8.size()) return std::string(utf8);
    return std::string(utf8.substr(0, pos)) + "...";
}

}  // namespace json_stream_parser
