/*
 * Adapts the platform's cross-encoder to the RerankEngine interface. Opening loads the encoder
 * from the resolved options and checks the configured length against its tokenizer; scoring then
 * forwards to it and reduces its errors to their message text.
 */
#include "composite_retrieval/reranking/cross_encoder_engine.hpp"

#include "platform/ort/reranker.hpp"

namespace composite_retrieval::reranking {

std::expected<std::vector<float>, std::string> CrossEncoderEngine::score(std::string_view query,
                                                                          std::span<const std::string> documents) {
    auto scores = encoder_.score(query, documents);
    if (!scores) return std::unexpected(std::move(scores.error().message));
    return std::move(*scores);
}

common::Result<std::unique_ptr<RerankEngine>> CrossEncoderEngine::open(const EngineOptions& options) {
    platform::ort::RerankerSettings settings;
    settings.cache_dir = options.cache_dir;
    settings.show_download_progress = options.show_download_progress;
    settings.max_length = options.max_length;
    settings.hub_endpoint = platform::ort::hub_endpoint_from_environment();
    // The encoder has to be open before the length can be checked, since the minimum comes from
    // its tokenizer.
    auto encoder = platform::ort::open_reranker(settings);
    if (!encoder) return std::unexpected(common::AppError::internal(std::move(encoder.error().message)));
    // A shorter length would make every rerank fail to truncate; refuse it while starting instead.
    const auto smallest = encoder->tokenizer().smallest_pair_length();
    // A length equal to the minimum is accepted. The message names the setting that supplied the
    // value, so an operator knows which one to change.
    if (options.max_length < smallest)
        return std::unexpected(common::AppError::validation(options.max_length_setting + " must be at least " +
                                                            std::to_string(smallest)));
    return std::make_unique<CrossEncoderEngine>(std::move(*encoder));
}

}  // namespace composite_retrieval::reranking
