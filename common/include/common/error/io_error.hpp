#pragma once
// An input/output failure of the operating system, or one of our own about input/output.

#include <string>
#include <system_error>

namespace common::error {

struct IoError {
    std::error_code code;
    std::string message;  // the system's text for `code`, or our own

    IoError(std::error_code c);  // implicit: a failed call's error code passes on as it is
    IoError(std::error_code c, std::string text) : code(c), message(std::move(text)) {}
    static IoError other(std::string text);

    // "No such file or directory (os error 2)"
    std::string display() const;
    // Os { code: 2, kind: NotFound, message: "No such file or directory" }, or
    // Custom { kind: Other, error: "..." } for a failure that is not the system's.
    std::string debug() const;
};

}  // namespace common::error
