#pragma once
// The environment layer: variables whose name, lower-cased, is one of the caller's keys become
// text values of that key with the origin "the environment".

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/config/error.hpp"
#include "platform/config/value.hpp"

namespace platform::config {

// Name and value as the operating system holds them: bytes, not necessarily UTF-8.
struct EnvironmentVariable {
    std::string name;
    std::string value;
};
using Environment = std::vector<EnvironmentVariable>;

// A snapshot of the process environment, in its own order.
Environment process_environment();

// Values are kept unchanged (not trimmed, split or parsed). A variable of another name is never
// looked at beyond its name, so foreign variables with any content cannot fail the read; a key's
// value that is not UTF-8 fails it, with a message that does not show the value.
std::expected<Table, ConfigError> read_environment(const Environment& environment,
                                                   std::span<const std::string_view> keys);

}  // namespace platform::config
