#pragma once
// Splits a template source into text, tag delimiters and the tokens of expressions, applying the
// `-` whitespace control of the tags as it goes.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "platform/jinja/error.hpp"

namespace platform::jinja {

enum class TokenType {
    Data,
    VariableBegin,
    VariableEnd,
    BlockBegin,
    BlockEnd,
    Name,
    String,
    Integer,
    Float,
    Operator,
    Eof,
};

struct Token {
    TokenType type;
    std::string text;  // the name, operator, number, or the decoded string / text
    std::size_t line;
};

// The source should already have its line ends made "\n".
std::expected<std::vector<Token>, Error> tokenize(std::string_view source, const std::string& template_name);

// "\r\n" and "\r" become "\n", and one final newline is dropped, as Jinja2 does by default.
std::string normalize_source(std::string_view source);

}  // namespace platform::jinja
