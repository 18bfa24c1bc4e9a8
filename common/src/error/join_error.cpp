/*
 * Words the failure of a task. Cancellation ignores the message, any other kind reads as a panic,
 * and display leaves out an empty message.
 */
#include "common/error/join_error.hpp"
#include "platform/log/log.hpp"

namespace common::error {

using platform::log::quote;

std::string JoinError::display() const {
    if (kind == Kind::Cancelled) return "task was cancelled";
    if (message.empty()) return "task panicked";
    return "task panicked with message " + quote(message);
}

std::string JoinError::debug() const {
    if (kind == Kind::Cancelled) return "JoinError::Cancelled";
    return "JoinError::Panic(" + quote(message) + ")";
}

}  // namespace common::error
