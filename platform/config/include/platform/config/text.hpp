#pragma once
// Text helpers the configuration messages rely on.

#include <string>
#include <string_view>

namespace platform::config {

// Whether the text is well-formed UTF-8 (platform/text/utf8.hpp).
bool is_valid_utf8(std::string_view text);

// Unicode lower-casing, locale-independent (the form that compares environment names with keys).
// The text must be valid UTF-8.
std::string unicode_lowercase(std::string_view text);

// The text between double quotes, escaped as the system's debug form of a text
// (platform::text::debug_quote), as messages show a text value.
std::string debug_quoted(std::string_view text);

}  // namespace platform::config
