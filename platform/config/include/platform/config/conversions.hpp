#pragma once
// Reading one configuration value as a field's type, with the messages users see when the value
// does not fit. `key` is the field's name; a value with an origin has it named in the message.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "platform/config/error.hpp"
#include "platform/config/value.hpp"

namespace platform::config {

// How a message shows an unexpected value: "boolean `true`", "string \"abc\"", "map", ...
std::string describe_unexpected(const Value& value);

// "invalid type: <value>, expected <expected> for key `<key>`[ in <origin>]".
ConfigError invalid_type(const Value& value, std::string_view expected, std::string_view key);
ConfigError missing_field(std::string_view key);
ConfigError unknown_variant(std::string_view type_name, std::string_view name, std::string_view key);

// A text as is; a boolean or a number as its text.
std::expected<std::string, ConfigError> to_text(const Value& value, std::string_view key);
// A boolean; a number (non-zero is true); a text true/on/yes/1 or false/off/no/0 in any case.
std::expected<bool, ConfigError> to_bool(const Value& value, std::string_view key);
// A non-negative integer; a boolean as 1/0; a float rounded half away from zero (negative ones
// give 0); a text true/on/yes or false/off/no, or "+"-optional decimal digits within 64 bits.
std::expected<std::uint64_t, ConfigError> to_unsigned(const Value& value, std::string_view key);
// The variant name of an enumeration: a text, or the one key of a one-key table.
std::expected<std::string, ConfigError> to_variant_name(const Value& value, std::string_view key,
                                                        std::string_view type_name);

}  // namespace platform::config
