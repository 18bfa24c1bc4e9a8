#include "character_text.hpp"

#include <cstdio>

#include "json_stream_parser/utf8.hpp"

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
        if (c < 0x20 || c == 0x7F) {
            out += hex_escape(c);
        } else {
            append_utf8(out, c);
        }
    }
    out.push_back('\'');
}

}  // namespace

void append_utf8_multibyte(std::string& out, char32_t c) {
    if (c < 0x800) {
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

std::string character_text(char32_t c) {
    if (!is_scalar_value(c)) return hex_escape(c);
    std::string out;
    append_utf8(out, c);
    return out;
}

std::string character_list_text(std::string_view utf8) {
    std::string out = "[";
    for (std::size_t pos = 0; pos < utf8.size();) {
        if (pos > 0) out += ", ";
        append_quoted(out, next_char(utf8, pos));
    }
    out += ']';
    return out;
}

}  // namespace json_stream_parser
