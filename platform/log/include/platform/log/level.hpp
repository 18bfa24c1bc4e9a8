#pragma once

#include <cstdint>

namespace platform::log {

// Lower is more severe.
enum class Level : std::uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

}  // namespace platform::log
