#pragma once
// The migration runner's failure: one text, shown to the operator as it stands. Start-up turns it
// into AppError::InternalError carrying `message`.

#include <expected>
#include <string>

namespace common::storage::migrations {

struct MigrationError {
    std::string message;
};

template <class T>
using MigrationResult = std::expected<T, MigrationError>;

}  // namespace common::storage::migrations
