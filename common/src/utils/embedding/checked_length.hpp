#pragma once

#include <fmt/format.h>

#include "common/utils/embedding.hpp"

namespace common::utils::embedding {

// A vector of another length would poison the vector index, so it is refused, naming both.
inline Result<std::vector<float>> checked_length(std::vector<float> vector, std::uint32_t dimensions) {
    if (vector.size() != dimensions) {
        return std::unexpected(AppError::llm_parsing(
            fmt::format("Embedding has {} dimensions, but {} were requested", vector.size(), dimensions)));
    }
    return vector;
}

}  // namespace common::utils::embedding
