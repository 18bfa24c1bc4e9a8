#pragma once
// The file formats a configuration file may be written in.

#include <expected>
#include <string>
#include <string_view>

#include "platform/config/value.hpp"

namespace platform::config {

enum class Format { Toml, Json, Yaml, Ini, Ron, Json5 };

// Parses a whole document (UTF-8) into its value tree; values carry no origin yet. A failure is the
// parser's message naming line, column and reason. It never quotes the source, which may hold
// a password.
std::expected<Value, std::string> parse_document(Format format, std::string_view text);

}  // namespace platform::config
