#include "common/utils/embedding.hpp"
#include "composite_retrieval/pipeline/stages.hpp"
#include "pipeline/stages/stage_events.hpp"

namespace composite_retrieval::pipeline::stages {

asio::awaitable<Result<void>> embed(RetrievalContext& context) {
    if (context.query_embedding) {
        stage_debug(context, "Reusing cached query embedding for hybrid retrieval");
        co_return Result<void>{};
    }
    stage_debug(context, "Generating query embedding for hybrid retrieval");
    // generate_embedding refuses a vector whose length is not the configured dimensions, so no
    // search is ever sent with one.
    auto embedding = co_await common::utils::embedding::generate_embedding(context.openai, context.query, context.db);
    if (!embedding) co_return std::unexpected(std::move(embedding.error()));
    context.query_embedding = std::move(*embedding);
    co_return Result<void>{};
}

}  // namespace composite_retrieval::pipeline::stages
