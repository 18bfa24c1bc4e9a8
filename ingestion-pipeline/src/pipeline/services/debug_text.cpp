/*
 * Renders an optional string as None or as Some("...") with the text escaped, walking it one code
 * point at a time.
 */
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <fmt/format.h>

#include "ingestion_pipeline/pipeline/services.hpp"

namespace ingestion_pipeline::pipeline {

namespace {

void append_escaped(std::string& out, std::string_view text) {
    std::int32_t at = 0;
    const auto length = static_cast<std::int32_t>(text.size());
    while (at < length) {
        std::int32_t start = at;
        UChar32 c = 0;
        // Moves at past the code point it reads and sets c negative for ill-formed UTF-8. The
        // cases below use continue to go straight to the next code point.
        U8_NEXT(text.data(), at, length, c);
        switch (c) {
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\t': out += "\\t"; continue;
            case '\r': out += "\\r"; continue;
            case '\n': out += "\\n"; continue;
            case 0: out += "\\0"; continue;
            default: break;
        }
        if (c < 0) {
            // Tested before the property lookups, which expect a real code point.
            out += "\\u{fffd}";
        } else if (u_iscntrl(c) || !u_isprint(c) || u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND)) {
            out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
        } else {
            out.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(at - start)));
        }
    }
}

}  // namespace

std::string debug_optional_text(const std::optional<std::string>& text) {
    if (!text) return "None";
    std::string out = "Some(\"";
    append_escaped(out, *text);
    out += "\")";
    return out;
}

}  // namespace ingestion_pipeline::pipeline
