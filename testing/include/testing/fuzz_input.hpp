#pragma once
// Fuzz inputs for streaming readers: the first byte chooses the size of the pieces the rest is
// handed out in, so one input tries both the whole body and one way of cutting it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace testing {

struct PiecedInput {
    std::size_t piece;  // from 1 to max_piece
    std::string_view body;
};

inline std::optional<PiecedInput> pieced_input(const std::uint8_t* data, std::size_t size, std::size_t max_piece) {
    if (size == 0) return std::nullopt;
    return PiecedInput{data[0] % max_piece + 1, std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1)};
}

}  // namespace testing
