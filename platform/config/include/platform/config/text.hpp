#pragma once
// Text helpers the configuration messages rely on.

#include <string>
#include <string_view>

namespace platform::config {

bool is_valid_utf8(std::string_view text);

// Unicode lower-casing, locale-independent (the form that compares environment names with keys).
// The text must be valid UTF-8.
std::string unicode_lowercase(std::string_view text);

// The text between double quotes with double quotes, backslashes and control characters escaped
// by a backslash, as messages show a text value.
std::string debug_quoted(std::string_view text);

}  // namespace platform::config
