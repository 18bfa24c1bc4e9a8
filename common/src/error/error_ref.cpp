/*
 * Quotes error text for ErrorRef by the log library's own rules.
 */
#include "common/error/error_ref.hpp"
#include "platform/log/log.hpp"

namespace common::error {

using platform::log::quote;

std::string ErrorRef::quote_text(const std::string& text) { return quote(text); }

}  // namespace common::error
