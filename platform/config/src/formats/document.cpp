/*
 * Sends a document to the parser of its format and supplies the position and message helpers that
 * give parse failures one common form.
 */
#include <fmt/format.h>

#include "formats/parsers.hpp"
#include "platform/config/formats.hpp"

namespace platform::config {

Position position_at(std::string_view text, std::size_t offset) {
    Position at;
    for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
        auto byte = static_cast<unsigned char>(text[i]);
        if (byte == '\n') {
            ++at.line;
            at.column = 1;
        } else if ((byte & 0xC0) != 0x80) {
            ++at.column;
        }
    }
    return at;
}

std::string parse_failure(std::string_view format, std::size_t line, std::size_t column, std::string_view reason) {
    return fmt::format("{} parse error at line {}, column {}: {}", format, line, column, reason);
}

std::expected<Value, std::string> parse_document(Format format, std::string_view text) {
    switch (format) {
        case Format::Toml: return parse_toml(text);
        case Format::Json: return parse_json(text);
        case Format::Yaml: return parse_yaml(text);
        case Format::Ini: return parse_ini(text);
        case Format::Ron: return parse_ron(text);
        case Format::Json5: return parse_json5(text);
    }
    // Reached when `format` holds a number that is none of the enumerators. With no default case,
    // compilers can warn when a new format lacks its line above.
    return std::unexpected(std::string("unknown file format"));
}

}  // namespace platform::config
