/*
 * Carries one ingestion task through its stages, which hand their results on through the shared
 * PipelineContext. prepare_content stores the text content, retrieve_related and enrich read it
 * and add the similar entities and the analysis, and persist takes content and analysis out again
 * and writes the records. A stage stores its result in the context as its last step, so a failed
 * stage leaves that field as it was. Failures are returned as Results, except between the two
 * parallel writes of persist, where they travel as an exception.
 */
#include "ingestion_pipeline/pipeline/stages.hpp"

#include <algorithm>

#include "platform/async/operators.hpp"
#include "platform/text/unicode.hpp"

namespace ingestion_pipeline::pipeline::stages {

namespace {

namespace log = platform::log;
using namespace platform::async::operators;

constexpr std::string_view kTarget = "ingestion_pipeline::pipeline::stages";
constexpr std::size_t kPreviewChars = 120;

// Carries a write's failure out of the pair of writes, so the other one is cancelled.
struct WriteFailed {
    AppError error;
};

}  // namespace

asio::awaitable<Result<void>> prepare_content(PipelineContext& ctx, types::IngestionPayload payload) {
    auto span = ctx.stage_span("prepare_content");
    auto content = co_await ctx.services.prepare_text_content(std::move(payload));
    if (!content) co_return std::unexpected(std::move(content.error()));
    // The same id on every attempt: a retry replaces what an earlier attempt stored.
    content->id = ctx.task_id;
    // The screenshot is listed under the task before anything later can fail, so that a further
    // attempt finds it and can release the file in persist.
    if (content->url_info && !content->url_info->image_id.empty())
        if (auto listed = co_await remember_screenshot(ctx.db, ctx.task_id, content->url_info->image_id); !listed)
            co_return std::unexpected(std::move(listed.error()));

    // Counted in code points, not bytes. The count also tells whether the preview was cut: a text
    // of 120 code points is shown whole, one of 121 is logged as truncated.
    auto text_chars = platform::text::code_point_count(content->text);
    std::string preview(platform::text::first_code_points(content->text, kPreviewChars));
    // Keeps the preview on one line. A newline byte never occurs inside a multi-byte UTF-8
    // character, so replacing byte by byte leaves the other characters intact.
    std::replace(preview.begin(), preview.end(), '\n', ' ');
    {
        log::InSpan in(span);
        log::info(kTarget, "ingestion task input ready",
                  {{"task_id", ctx.task_id},
                   {"attempt", ctx.attempt},
                   {"user_id", content->user_id},
                   {"category", content->category},
                   {"text_chars", text_chars},
                   {"context_chars", content->context ? platform::text::code_point_count(*content->context) : 0},
                   {"attachments", content->file_info.has_value()}});
        log::debug(kTarget, "ingestion task input preview",
                   {{"task_id", ctx.task_id},
                    {"attempt", ctx.attempt},
                    {"preview", preview},
                    {"preview_truncated", text_chars > kPreviewChars}});
    }
    // Has to come after the log calls, which still read the content.
    ctx.text_content = std::move(*content);
    co_return Result<void>{};
}

asio::awaitable<Result<void>> retrieve_related(PipelineContext& ctx) {
    auto span = ctx.stage_span("retrieve_related");
    auto content = ctx.require_text_content();
    if (!content) co_return std::unexpected(std::move(content.error()));
    auto similar = co_await ctx.services.retrieve_similar_entities(**content);
    if (!similar) co_return std::unexpected(std::move(similar.error()));
    // The content has the task's id on every attempt, so a retry can find entities that its own
    // earlier attempt stored. They are dropped here, or the content would be related to its own
    // leftovers.
    std::erase_if(*similar, [&](const RetrievedEntity& found) { return found.entity.source_id == (*content)->id; });
    {
        log::InSpan in(span);
        log::debug(kTarget, "ingestion retrieved similar entities",
                   {{"task_id", ctx.task_id}, {"attempt", ctx.attempt}, {"similar_count", similar->size()}});
    }
    ctx.similar_entities = std::move(*similar);
    co_return Result<void>{};
}

asio::awaitable<Result<void>> enrich(PipelineContext& ctx) {
    auto span = ctx.stage_span("enrich");
    auto content = ctx.require_text_content();
    if (!content) co_return std::unexpected(std::move(content.error()));
    // Uses the entities that retrieve_related left in the context, so that stage has to run first
    // for them to count.
    auto analysis = co_await ctx.services.analyze_content(**content, ctx.similar_entities);
    if (!analysis) co_return std::unexpected(std::move(analysis.error()));
    {
        log::InSpan in(span);
        log::debug(kTarget, "ingestion enrichment completed",
                   {{"task_id", ctx.task_id},
                    {"attempt", ctx.attempt},
                    {"entity_suggestions", analysis->knowledge_entities.size()},
                    {"relationship_suggestions", analysis->relationships.size()}});
    }
    ctx.analysis = std::move(*analysis);
    co_return Result<void>{};
}

namespace {

asio::awaitable<std::uint64_t> write_graph(PipelineContext& ctx, GraphRecords records) {
    auto written = co_await store_graph_entities(ctx.db, ctx.config, std::move(records.entities),
                                                 std::move(records.relationships), records.embedded_with,
                                                 TaskAttempt::of(ctx.task));
    // The failure is thrown because a returned error would look like a normal end to the pair of
    // writes, and the chunk write would run on.
    if (!written) throw WriteFailed{std::move(written.error())};
    // Only fills the second place of the pair; persist reads the chunk count alone.
    co_return 0;
}

// The screenshots of earlier attempts, but for the one this attempt shows (a page captured with
// the same bytes gets the same file again).
asio::awaitable<Result<void>> release_earlier_screenshots(PipelineContext& ctx, const types::TextContent& content) {
    auto listed = co_await remembered_screenshots(ctx.db, ctx.task_id);
    if (!listed) co_return std::unexpected(std::move(listed.error()));
    // prepare_content has already listed this attempt's own screenshot, so it has to be taken out
    // here or its file would be released while in use. With a and b listed and b shown now, only a
    // is released; without url_info the whole list is.
    std::erase_if(*listed, [&](const std::string& id) { return content.url_info && id == content.url_info->image_id; });
    if (listed->empty()) co_return Result<void>{};
    co_return co_await ctx.services.release_files(std::move(*listed), content.id, content.user_id);
}

asio::awaitable<std::uint64_t> write_chunks(PipelineContext& ctx, const types::TextContent& content) {
    auto written = co_await store_text_chunks(ctx.db, ctx.services, TaskAttempt::of(ctx.task), content, ctx.config);
    if (!written) throw WriteFailed{std::move(written.error())};
    co_return *written;
}

}  // namespace

// The analysis is converted before this attempt stores any records, so a failed conversion leaves
// those of an earlier attempt in place. Then come the clearing, the chunks and the graph side by
// side, and the content last: it is stored only once both other writes have succeeded.
asio::awaitable<Result<void>> persist(PipelineContext& ctx) {
    auto span = ctx.stage_span("persist");
    auto content = ctx.take_text_content();
    if (!content) co_return std::unexpected(std::move(content.error()));
    auto analysis = ctx.take_analysis();
    if (!analysis) co_return std::unexpected(std::move(analysis.error()));

    std::set<std::string> known_ids;
    // retrieve_related has already dropped the entities of this source, so none of these ids
    // belongs to a record that the clearing below is meant to remove.
    for (const auto& similar : ctx.similar_entities) known_ids.insert(similar.entity.id);
    auto records = co_await ctx.services.convert_analysis(*content, *analysis, known_ids,
                                                          ctx.config.entity_embedding_concurrency);
    if (!records) co_return std::unexpected(std::move(records.error()));
    // Both counts are taken now because the records are moved into write_graph before the log line
    // needs them.
    auto entity_count = records->entities.size();
    auto relationship_count = records->relationships.size();

    // Every claim counts an attempt, a takeover of a lapsed lease too, so only a later attempt
    // can find records of an earlier one.
    if (ctx.attempt > 1) {
        // Has to finish before the new writes start: they store under the same source id, so a
        // later clearing would hit the new records too.
        auto cleared = co_await clear_source(ctx.db, content->id, content->user_id, TaskAttempt::of(ctx.task));
        if (!cleared) co_return std::unexpected(std::move(cleared.error()));
        if (auto released = co_await release_earlier_screenshots(ctx, *content); !released)
            co_return std::unexpected(std::move(released.error()));
    }

    std::uint64_t chunk_count = 0;
    try {
        // The chunks' settings read goes out before the graph write, so the chunks are embedded
        // while the graph is written instead of waiting behind it.
        auto counts = co_await (write_chunks(ctx, *content) && write_graph(ctx, std::move(*records)));
        // The position follows the order of the operands above, so swapping them would report
        // write_graph's constant 0 as the chunk count.
        chunk_count = std::get<0>(counts);
    } catch (WriteFailed& failed) {
        // Turns the exception back into a Result. Exceptions of other types are not caught here
        // and leave the stage as they are.
        co_return std::unexpected(std::move(failed.error));
    }

    // No index rebuild follows: the engine brings its full-text and vector indexes up to date
    // within each write, so a rebuild per task would only redo work that grows with every row.
    auto stored = co_await store_content(ctx.db, *content, TaskAttempt::of(ctx.task));
    if (!stored) co_return std::unexpected(std::move(stored.error()));

    log::InSpan in(span);
    log::debug(kTarget, "ingestion persistence flushed to database",
               {{"task_id", ctx.task_id},
                {"attempt", ctx.attempt},
                {"entity_count", entity_count},
                {"relationship_count", relationship_count},
                {"chunk_count", chunk_count}});
    co_return Result<void>{};
}

}  // namespace ingestion_pipeline::pipeline::stages
