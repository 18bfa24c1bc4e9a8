/*
 * Public entry to retrieval: it picks the log span, then runs the pipeline with default tuning and
 * hands over the optional reranker lease.
 */
#include "composite_retrieval/retrieve.hpp"

#include "composite_retrieval/pipeline/pipeline.hpp"

namespace composite_retrieval {

namespace log = platform::log;

boost::asio::awaitable<common::Result<std::vector<RetrievedEntity>>> retrieve_entities(
    const common::storage::db::SurrealDbClient& db, const platform::openai::Client& openai, std::string_view query,
    std::string_view user_id, std::optional<reranking::RerankerLease> lease) {
    auto span = log::SpanContext::current();
    // With Info off no child is made, and the run logs in the caller's current span.
    if (log::enabled(log::Level::Info, "composite_retrieval")) span = span.child("retrieve_entities");
    auto run = pipeline::run_pipeline(db, openai, query, user_id, pipeline::RetrievalTuning::defaults(),
                                      std::move(lease), std::move(span));
    co_return co_await std::move(run);
}

}  // namespace composite_retrieval
