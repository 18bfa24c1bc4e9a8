/*
 * Gives a readability error's debug form: its message, quoted, inside the type name.
 */
#include "common/error/readability_error.hpp"
#include "platform/log/log.hpp"

namespace common::error {

using platform::log::quote;

std::string ReadabilityError::debug() const { return "ReadabilityError(" + quote(message) + ")"; }

}  // namespace common::error
