#pragma once
// The head of a CBOR item (RFC 8949 §3): what reading it and walking over it share.

#include <cstddef>
#include <cstdint>

namespace platform::surreal::cbor::detail {

inline constexpr std::uint8_t kBreak = 0xFF;
inline constexpr std::uint8_t kIndefinite = 31;

enum class Argument : std::uint8_t { Read, Reserved, Truncated };

// Reads the argument of a head whose additional information is `info` (not the indefinite
// mark) from `p`, leaving `p` past it.
inline Argument read_argument(const std::uint8_t*& p, const std::uint8_t* end, std::uint8_t info, std::uint64_t& n) {
    if (info < 24) {
        n = info;
        return Argument::Read;
    }
    if (info > 27) return Argument::Reserved;
    const std::size_t size = std::size_t{1} << (info - 24);
    if (static_cast<std::size_t>(end - p) < size) return Argument::Truncated;
    n = 0;
    for (std::size_t i = 0; i < size; ++i) n = n << 8 | p[i];
    p += size;
    return Argument::Read;
}

}  // namespace platform::surreal::cbor::detail
