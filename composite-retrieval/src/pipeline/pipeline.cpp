/*
 * Runs one retrieval from query text to ranked entities with their chunks. A single
 * RetrievalContext passes through the stages in a fixed order, each reading what earlier ones left
 * in it. An error from embedding, collecting, expanding or attaching ends the run at once;
 * reranking hands back no result to test, and assembling produces the return value.
 */
#include "composite_retrieval/pipeline/pipeline.hpp"

#include <algorithm>

#include "composite_retrieval/pipeline/stages.hpp"
#include "platform/log/log.hpp"
#include "platform/text/unicode.hpp"

namespace composite_retrieval::pipeline {
namespace {

namespace log = platform::log;

constexpr std::string_view kPipelineTarget = "composite_retrieval::pipeline";
constexpr std::string_view kStagesTarget = "composite_retrieval::pipeline::stages";
constexpr std::size_t kPreviewChars = 120;

void log_start(std::string_view query, std::string_view user_id) {
    if (!log::enabled(log::Level::Info, kPipelineTarget)) return;
    // Length and preview are counted in code points, so the cut cannot split a UTF-8 character.
    // Newlines become spaces to keep the preview on one line.
    const auto input_chars = platform::text::code_point_count(query);
    std::string preview(platform::text::first_code_points(query, kPreviewChars));
    std::replace(preview.begin(), preview.end(), '\n', ' ');
    // True just when the query is longer than the preview: 121 code points give 121 > 120, while
    // 120 give 120 > 120, which is false.
    const bool truncated = input_chars > std::min(input_chars, kPreviewChars);
    log::info(kPipelineTarget, "Starting ingestion retrieval pipeline",
              {{"user_id", user_id}, {"input_chars", input_chars}, {"preview_truncated", truncated}, {"preview", preview}});
}

// The span a stage's events fall in: its own TRACE span when that level is on.
log::SpanContext stage_span(const log::SpanContext& run, std::string_view stage) {
    return log::enabled(log::Level::Trace, kStagesTarget) ? run.child(stage) : run;
}

}  // namespace

asio::awaitable<Result<std::vector<RetrievedEntity>>> run_pipeline(const SurrealDbClient& db,
                                                                   const platform::openai::Client& openai,
                                                                   std::string_view query, std::string_view user_id,
                                                                   RetrievalTuning tuning,
                                                                   std::optional<reranking::RerankerLease> lease,
                                                                   log::SpanContext spans) {
    // Kept unchanged as the parent for each stage, so stage spans are siblings and do not nest.
    const auto run_span = std::move(spans);
    {
        // This scope covers the start event alone and closes before the first co_await.
        log::InSpan in(run_span);
        log_start(query, user_id);
    }
    // Checked ahead of the blank-query test, so a bad tuning is reported even when there is
    // nothing to search for.
    auto checked = tuning.checked();
    if (!checked) co_return std::unexpected(std::move(checked.error()));
    // Nothing to look for: no embedding request, no search.
    if (platform::text::trim_white_space(query).empty()) co_return std::vector<RetrievedEntity>{};

    // The context is given its own strings made from the query and user id views.
    RetrievalContext context(db, openai, std::string(query), std::string(user_id), *checked, std::move(lease));
    context.span = stage_span(run_span, "embed");
    if (auto done = co_await stages::embed(context); !done) co_return std::unexpected(std::move(done.error()));
    context.span = stage_span(run_span, "collect_candidates");
    if (auto done = co_await stages::collect_candidates(context); !done) co_return std::unexpected(std::move(done.error()));
    context.span = stage_span(run_span, "expand_graph");
    if (auto done = co_await stages::expand_graph(context); !done) co_return std::unexpected(std::move(done.error()));
    context.span = stage_span(run_span, "attach_chunks");
    if (auto done = co_await stages::attach_chunks(context); !done) co_return std::unexpected(std::move(done.error()));
    context.span = stage_span(run_span, "rerank");
    co_await stages::rerank(context);
    context.span = stage_span(run_span, "assemble");
    co_return stages::assemble(context);
}

}  // namespace composite_retrieval::pipeline
