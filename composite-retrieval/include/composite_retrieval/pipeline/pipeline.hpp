#pragma once
// The driver of one retrieval run: the start event, the context, the six stages in order each in
// its TRACE span, and the assembled result.

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string_view>
#include <vector>

#include "composite_retrieval/pipeline/context.hpp"
#include "composite_retrieval/retrieved.hpp"

namespace composite_retrieval::pipeline {

namespace asio = boost::asio;

// A query empty after trimming White_Space gives no entities at once, without any I/O. A tuning
// whose divisors are not at least 1 is AppError::Validation. Otherwise the first failing stage's
// error, unchanged. The lease is held until the run ends. The run's events fall inside `spans`
// (by default the spans entered where it is called).
asio::awaitable<Result<std::vector<RetrievedEntity>>> run_pipeline(
    const SurrealDbClient& db, const platform::openai::Client& openai, std::string_view query,
    std::string_view user_id, RetrievalTuning tuning, std::optional<reranking::RerankerLease> lease,
    platform::log::SpanContext spans = platform::log::SpanContext::current());

}  // namespace composite_retrieval::pipeline
