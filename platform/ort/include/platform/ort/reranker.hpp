#pragma once
// The reranking engine of the system: the cross-encoder model "BAAI/bge-reranker-base" in ONNX
// form, its files fetched from the model hub into the cache directory on first use, run by the
// ONNX Runtime that ORT_DYLIB_PATH names. Blocking, like the cross-encoder it opens.

#include <cstddef>
#include <filesystem>
#include <string>

#include "platform/ort/cross_encoder.hpp"
#include "platform/ort/model_fetch.hpp"

namespace platform::ort {

inline constexpr const char* kRerankerModel = "BAAI/bge-reranker-base";
inline constexpr const char* kDefaultHubEndpoint = "https://huggingface.co";
// The variable the hub's own tools read for another hub address (a mirror, or a test's fake).
inline constexpr const char* kHubEndpointVariable = "HF_ENDPOINT";

struct RerankerSettings {
    std::string model = kRerankerModel;
    std::filesystem::path cache_dir;
    bool show_download_progress = true;
    std::size_t max_length = 512;
    std::string hub_endpoint = kDefaultHubEndpoint;
};

// HF_ENDPOINT when set and not empty, else the public hub.
std::string hub_endpoint_from_environment();

// The model's files in the hub repository: the ONNX graph and its tokenizer.
ModelSource reranker_files(const std::string& model);

// Fetches what the cache lacks, loads the runtime, opens the cross-encoder.
Result<CrossEncoder> open_reranker(const RerankerSettings& settings);

}  // namespace platform::ort
