#pragma once
// The real reranking engine: the local cross-encoder of platform/ort (BAAI/bge-reranker-base,
// fetched into the cache directory on first use) behind the pool's engine interface.

#include <memory>

#include "common/error.hpp"
#include "composite_retrieval/reranking/engine.hpp"
#include "composite_retrieval/reranking/engine_options.hpp"
#include "platform/ort/cross_encoder.hpp"

namespace composite_retrieval::reranking {

class CrossEncoderEngine final : public RerankEngine {
public:
    explicit CrossEncoderEngine(platform::ort::CrossEncoder encoder) : encoder_(std::move(encoder)) {}

    std::expected<std::vector<float>, std::string> score(std::string_view query,
                                                         std::span<const std::string> documents) override;

    // Fetches the model files when the cache lacks them and opens the model; the runner's error
    // text is AppError::InternalError. A maximum length below what the tokenizer's pair template
    // holds is AppError::Validation naming the setting that gave it.
    static common::Result<std::unique_ptr<RerankEngine>> open(const EngineOptions& options);

private:
    platform::ort::CrossEncoder encoder_;
};

}  // namespace composite_retrieval::reranking
