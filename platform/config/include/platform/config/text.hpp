#pragma once
// Text helpers the configuration messages rely on.

#include <string>
#include <string_view>

namespace platform::config {

// Unicode lower-casing, locale-independent (the form that compares environment names with keys).
// The text must be valid UTF-8.
std::string unicode_lowercase(std::string_view text);

}  // namespace platform::config
