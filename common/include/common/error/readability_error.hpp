#pragma once
// A failure of the readability extraction of a page's main text.

#include <string>

namespace common::error {

struct ReadabilityError {
    std::string message;

    const std::string& display() const { return message; }
    std::string debug() const;
};

}  // namespace common::error
