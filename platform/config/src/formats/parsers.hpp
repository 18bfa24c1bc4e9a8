#pragma once
// One reader per file format; each returns the document's value tree or its failure message.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "platform/config/value.hpp"

namespace platform::config {

using ParseResult = std::expected<Value, std::string>;

ParseResult parse_toml(std::string_view text);
ParseResult parse_json(std::string_view text);
ParseResult parse_yaml(std::string_view text);
ParseResult parse_ini(std::string_view text);
ParseResult parse_ron(std::string_view text);
ParseResult parse_json5(std::string_view text);

struct Position {
    std::size_t line = 1;
    std::size_t column = 1;
};
// Line and column (in code points) of a byte offset.
Position position_at(std::string_view text, std::size_t offset);

// "<format> parse error at line <line>, column <column>: <reason>"; line and column count from 1.
std::string parse_failure(std::string_view format, std::size_t line, std::size_t column, std::string_view reason);

// Containers nested deeper than this are refused, so a hostile file cannot exhaust the stack.
inline constexpr std::size_t kMaxDepth = 128;

}  // namespace platform::config
