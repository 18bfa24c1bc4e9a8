#pragma once
// The special schemes and their default ports.

#include <cstdint>
#include <optional>
#include <string_view>

namespace platform::text::detail {

bool is_special_scheme(std::string_view scheme);

// Absent for file and for every non-special scheme.
std::optional<std::uint16_t> default_port(std::string_view scheme);

}  // namespace platform::text::detail
