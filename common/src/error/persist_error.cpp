/*
 * Wraps the inner error's debug text in the PersistError name.
 */
#include "common/error/persist_error.hpp"

namespace common::error {

std::string PersistError::debug() const { return "PersistError(" + error.debug() + ")"; }

}  // namespace common::error
