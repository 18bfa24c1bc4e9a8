/*
 * Turns the application's settings into a reranker pool: the options are resolved first, then one
 * engine is opened per slot, and `from_engines` takes them over. The first failure ends the build
 * and drops the engines opened so far.
 */
#include "composite_retrieval/reranking/cross_encoder_engine.hpp"
#include "composite_retrieval/reranking/engine_options.hpp"
#include "composite_retrieval/reranking/pool.hpp"
#include "platform/log/log.hpp"

namespace composite_retrieval::reranking {

Result<std::shared_ptr<RerankerPool>> RerankerPool::maybe_from_config(const common::utils::config::AppConfig& config) {
    // Switched off is a success holding a null pointer, so callers must check for null as well as
    // for an error.
    if (!config.reranking_enabled) return std::shared_ptr<RerankerPool>();
    auto options = resolve_engine_options(config);
    if (!options) return std::unexpected(std::move(options.error()));
    std::vector<std::unique_ptr<RerankEngine>> engines;
    for (std::size_t i = 0; i < options->pool_size; ++i) {
        platform::log::debug("composite_retrieval::reranking", "Creating reranking engine: " + std::to_string(i));
        // The first engine may download the model files; the later ones find them in the cache.
        auto engine = CrossEncoderEngine::open(*options);
        if (!engine) return std::unexpected(std::move(engine.error()));
        engines.push_back(std::move(*engine));
    }
    return from_engines(std::move(engines));
}

}  // namespace composite_retrieval::reranking
