#pragma once
// The failure of an awaited background task.

#include <string>

namespace common::error {

struct JoinError {
    enum class Kind { Panicked, Cancelled };
    Kind kind = Kind::Panicked;
    std::string message;  // what the task failed with, when known

    std::string display() const;
    std::string debug() const;
};

}  // namespace common::error
