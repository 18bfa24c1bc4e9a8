#pragma once
// The failure of adding or rendering a template: what went wrong, and where.

#include <cstddef>
#include <string>

namespace platform::jinja {

enum class ErrorKind {
    TemplateNotFound,
    BlockNotFound,
    Syntax,
    Undefined,
    InvalidOperation,
    UnknownFilter,
    UnknownTest,
    UnknownFunction,
    Call,  // a filter, test or function refused its arguments or failed
};

struct Error {
    ErrorKind kind = ErrorKind::InvalidOperation;
    std::string message;
    std::string template_name;  // empty when no template is concerned
    std::size_t line = 0;       // 1-based; 0 when unknown

    // "message (in name:line)".
    std::string display() const;
    // "Kind: display".
    std::string debug() const;
};

}  // namespace platform::jinja
