#pragma once
// How long a broken connection waits before its next attempt to connect again: short at first,
// so a restart of the database is bridged quickly, then doubling up to a cap, so a database that
// stays away is not hammered and is found again within the cap once it is back.

#include <algorithm>
#include <chrono>

namespace platform::surreal::detail {

inline constexpr std::chrono::milliseconds kFirstReconnectDelay{100};
inline constexpr std::chrono::milliseconds kLongestReconnectDelay{2000};

// `attempt` counts the failed attempts since the connection broke, 0 before the first.
constexpr std::chrono::milliseconds reconnect_delay(unsigned attempt) {
    auto delay = kFirstReconnectDelay;
    for (unsigned i = 0; i < attempt && delay < kLongestReconnectDelay; ++i) delay *= 2;
    return std::min(delay, kLongestReconnectDelay);
}

}  // namespace platform::surreal::detail
