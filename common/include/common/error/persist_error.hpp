#pragma once
// A temporary file could not be moved into place.

#include <string>

#include "common/error/io_error.hpp"

namespace common::error {

struct PersistError {
    IoError error;

    std::string display() const { return error.display(); }
    std::string debug() const;
};

}  // namespace common::error
