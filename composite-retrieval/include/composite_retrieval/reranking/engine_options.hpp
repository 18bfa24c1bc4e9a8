#pragma once
// The options every reranking engine of a pool is built with, resolved once at start-up from the
// configuration and the environment.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "common/error.hpp"
#include "common/utils/config.hpp"

namespace composite_retrieval::reranking {

inline constexpr std::size_t kDefaultMaxLength = 512;

struct EngineOptions {
    std::size_t pool_size = 0;
    std::filesystem::path cache_dir;
    bool show_download_progress = true;
    std::size_t max_length = kDefaultMaxLength;
    // The setting that gave max_length, for the refusal of a length the model's template cannot
    // hold (checked once its tokenizer is loaded).
    std::string max_length_setting = "FASTEMBED_MAX_LENGTH";
};

// The variable as a flag: none when it is unset or not UTF-8; true for "1", "true", "yes" or
// "on" once trimmed of Unicode white space and lower-cased (ASCII), false for any other text.
std::optional<bool> env_bool(const char* name);

// Pool size, cache directory (created here), download progress and maximum length, in that
// order; a pool size of 0 is AppError::Validation, a cache directory that cannot be made
// AppError::Io. A pool size above the processors is capped to them (WARN).
common::Result<EngineOptions> resolve_engine_options(const common::utils::config::AppConfig& config);

}  // namespace composite_retrieval::reranking
