/*
 * Holds a root error text and the context messages wrapped around it, newest last. display shows
 * only the newest message, or the root error if there is none, while debug shows them all.
 */
#include <fmt/format.h>

#include "common/error/general_error.hpp"
#include "platform/log/log.hpp"

namespace common::error {

using platform::log::quote;

GeneralError GeneralError::with_context(std::string message) && {
    context.push_back(std::move(message));
    return std::move(*this);
}

std::string GeneralError::display() const { return context.empty() ? error : context.back(); }

std::string GeneralError::debug() const {
    if (context.empty()) return quote(error);
    std::string outward;
    // Runs from newest to oldest: contexts added as a, then b, print as b, a.
    for (auto it = context.rbegin(); it != context.rend(); ++it) {
        if (!outward.empty()) outward += ", ";
        outward += quote(*it);
    }
    return fmt::format("Error {{ context: [{}], error: {} }}", outward, quote(error));
}

}  // namespace common::error
