#pragma once
// A failure with optional context messages around it; the outermost message is the one shown.

#include <string>
#include <vector>

namespace common::error {

struct GeneralError {
    std::string error;                 // the failure itself
    std::vector<std::string> context;  // innermost first

    explicit GeneralError(std::string message) : error(std::move(message)) {}
    GeneralError with_context(std::string message) &&;

    std::string display() const;
    // Error { context: ["outer", "inner"], error: "root" }, or just "root" without context
    std::string debug() const;
};

}  // namespace common::error
