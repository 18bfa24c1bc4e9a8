#include "ingestion_pipeline/pipeline/mod.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <exception>

#include "ingestion_pipeline/pipeline/stages.hpp"
#include "platform/async/operators.hpp"
#include "platform/log/log.hpp"

namespace ingestion_pipeline::pipeline {

namespace {

namespace log = platform::log;
using namespace platform::async::operators;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kTarget = "ingestion_pipeline::pipeline";

std::uint64_t elapsed_ms(Clock::time_point since) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

// Renewal every third of the lease; an attempt ends once a sixth of the lease is all that is left
// since its last successful renewal, so no second worker can take the task over while this one
// still writes. A healthy attempt renews for as long as it runs.
struct LeaseTimes {
    std::chrono::milliseconds renew_every;
    std::chrono::milliseconds deadline;

    explicit LeaseTimes(std::int64_t lease_secs) {
        std::chrono::milliseconds lease = std::chrono::seconds(std::max<std::int64_t>(lease_secs, 1));
        renew_every = lease / 3;
        deadline = lease - lease / 6;
    }
};

asio::awaitable<void> sleep_for(std::chrono::milliseconds length) {
    asio::steady_timer timer(co_await asio::this_coro::executor, length);
    co_await timer.async_wait(asio::use_awaitable);
}

// Keeps the task leased while the attempt runs; ends with the reason the attempt must stop: the
// lease is no longer this worker's, or it has not been renewed for the deadline. The reason is
// also left in `cause` before the attempt is cancelled, so the attempt's abort names it.
asio::awaitable<Result<void>> keep_lease(const types::IngestionTask& task, const SurrealDbClient& db,
                                         std::optional<AppError>& cause) {
    LeaseTimes times(task.lease_duration_secs);
    auto renewed_at = Clock::now();
    auto stop = [&](AppError error) -> Result<void> {
        cause = error;
        return std::unexpected(std::move(error));
    };
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(times.deadline - (Clock::now() - renewed_at));
        if (left <= std::chrono::milliseconds::zero())
            co_return stop(AppError::processing("the lease of the attempt was not renewed for " +
                                                std::to_string(times.deadline.count()) + " ms"));
        co_await sleep_for(std::min(left, times.renew_every));
        left = std::chrono::duration_cast<std::chrono::milliseconds>(times.deadline - (Clock::now() - renewed_at));
        if (left <= std::chrono::milliseconds::zero()) continue;
        // The lease counts from the moment the renewal is sent; a renewal that hangs is given up
        // at the deadline.
        const auto sent = Clock::now();
        auto renewed = co_await (task.renew_lease(db) || sleep_for(left));
        if (renewed.index() == 1) continue;
        auto& answer = std::get<0>(renewed);
        if (answer) {
            renewed_at = sent;
            continue;
        }
        // Only a refused renewal means the task is no longer ours; a failed call is tried again at
        // the next renewal, until the deadline.
        if (answer.error().kind() != AppError::Kind::Database) co_return stop(std::move(answer.error()));
        log::warn(kTarget, "could not renew the lease of the ingestion task",
                  {{"task_id", task.id}, {"error", answer.error().display()}});
    }
}

// The pipeline, with anything thrown inside it turned into an error of this task alone.
}  // namespace

asio::awaitable<Result<void>> IngestionPipeline::guarded_drive(const types::IngestionTask& task,
                                                               types::IngestionPayload payload,
                                                               log::SpanContext parent,
                                                               const std::optional<AppError>* stopped_by) const {
    try {
        co_return co_await drive_in_span(task, std::move(payload), std::move(parent), stopped_by);
    } catch (const std::exception& e) {
        co_return std::unexpected(AppError::internal(std::string("ingestion pipeline failed: ") + e.what()));
    }
}

IngestionPipeline::IngestionPipeline(std::shared_ptr<const SurrealDbClient> db,
                                     std::shared_ptr<const PipelineServices> services, IngestionConfig config)
    : db_(std::move(db)), services_(std::move(services)), config_(config) {}

std::shared_ptr<IngestionPipeline> IngestionPipeline::create(
    std::shared_ptr<const SurrealDbClient> db, std::shared_ptr<const platform::openai::Client> openai_client,
    AppConfig config, std::shared_ptr<RerankerPool> reranker_pool) {
    IngestionConfig tuning;
    auto services = std::make_shared<DefaultPipelineServices>(db, std::move(openai_client), std::move(config),
                                                              std::move(reranker_pool), tuning.enrichment_max_chars);
    return std::make_shared<IngestionPipeline>(std::move(db), std::move(services), tuning);
}

std::chrono::seconds IngestionPipeline::retry_delay(std::uint32_t attempt) const {
    std::uint32_t n = attempt == 0 ? 0 : attempt - 1;
    auto e = std::min(n, config_.retry_max_exponent);
    std::uint64_t d = e >= 63 ? UINT64_MAX : config_.retry_base_secs << e;
    if (e > 0 && (d >> e) != config_.retry_base_secs) d = UINT64_MAX;
    return std::chrono::seconds(static_cast<std::int64_t>(std::min(d, config_.retry_max_secs)));
}

asio::awaitable<Result<void>> IngestionPipeline::process_task(types::IngestionTask task) const {
    auto span = log::SpanContext::current().child(
        "process_task", {{"task_id", task.id},
                         {"attempt", task.attempts},
                         {"worker_id", task.worker_id.value_or("unknown-worker")},
                         {"user_id", task.user_id}});
    auto processing = co_await task.mark_processing(*db_);
    if (!processing) co_return std::unexpected(std::move(processing.error()));
    auto payload = std::move(processing->content);
    processing->content = types::IngestionPayload{types::IngestionPayload::Text{"", "", "", processing->user_id}};

    std::optional<AppError> stopped_by;
    auto raced = co_await (guarded_drive(*processing, std::move(payload), span, &stopped_by) ||
                           keep_lease(*processing, *db_, stopped_by));
    Result<void> outcome;
    if (raced.index() == 0) {
        outcome = std::move(std::get<0>(raced));
    } else {
        auto stopped = std::move(std::get<1>(raced));
        // A lost lease is someone else's task now: nothing more is stored by this worker.
        if (stopped.error().kind() != AppError::Kind::Processing) co_return stopped;
        outcome = std::move(stopped);
    }
    // A write refused for a task gone or taken over: nothing is left to mark. The job deletion
    // removed what the attempts stored, in the transaction that removed the task.
    if (!outcome && is_refused_attempt(outcome.error())) co_return std::unexpected(std::move(outcome.error()));

    if (outcome) {
        auto succeeded = co_await processing->mark_succeeded(*db_);
        if (!succeeded) co_return std::unexpected(std::move(succeeded.error()));
        log::InSpan again(span);
        log::info(kTarget, "ingestion task succeeded", {{"task_id", processing->id}, {"attempt", processing->attempts}});
        co_return Result<void>{};
    }

    const auto& error = outcome.error();
    auto message = error.display();
    {
        log::InSpan in(span);
        log::debug(kTarget, "ingestion pipeline failed",
                   {{"task_id", processing->id}, {"attempt", processing->attempts}, {"error", message}});
    }
    types::TaskErrorInfo info{std::nullopt, message};
    if (error.kind() == AppError::Kind::Validation || processing->attempts >= processing->max_attempts) {
        auto dead = co_await processing->mark_dead_letter(info, *db_);
        if (!dead) co_return std::unexpected(std::move(dead.error()));
        log::InSpan again(span);
        log::warn(kTarget, "ingestion task failed; moved to dead letter queue",
                  {{"task_id", dead->id}, {"attempt", dead->attempts}});
        co_await release_dead_task(*dead);
    } else {
        auto delay = retry_delay(processing->attempts);
        auto failed = co_await processing->mark_failed(info, delay, *db_);
        if (!failed) co_return std::unexpected(std::move(failed.error()));
        log::InSpan again(span);
        log::warn(kTarget, "ingestion task failed; scheduled retry",
                  {{"task_id", processing->id},
                   {"attempt", processing->attempts},
                   {"retry_in_secs", static_cast<std::uint64_t>(delay.count())}});
    }
    // A processing error already reads "Ingestion Processing error: ...": it goes back as it is.
    if (error.kind() == AppError::Kind::Processing) co_return std::unexpected(std::move(outcome.error()));
    co_return std::unexpected(AppError::processing(message));
}

asio::awaitable<void> IngestionPipeline::release_dead_task(const types::IngestionTask& task) const {
    auto released = co_await release_unfinished_source(*db_, task.id, task.user_id);
    if (released) released = co_await release_remembered_screenshots(*db_, *services_, task);
    if (!released)
        log::warn(kTarget, "could not remove what the dead-lettered ingestion task stored",
                  {{"task_id", task.id}, {"error", released.error().display()}});
}

asio::awaitable<Result<void>> IngestionPipeline::drive_pipeline(const types::IngestionTask& task,
                                                                types::IngestionPayload payload) const {
    co_return co_await drive_in_span(task, std::move(payload), log::SpanContext::current());
}

asio::awaitable<Result<void>> IngestionPipeline::drive_in_span(const types::IngestionTask& task,
                                                               types::IngestionPayload payload,
                                                               log::SpanContext parent,
                                                               const std::optional<AppError>* stopped_by) const {
    auto span = parent.child(
        "drive_pipeline", {{"task_id", task.id}, {"attempt", task.attempts}, {"user_id", task.user_id}});
    PipelineContext ctx(task, *db_, config_, *services_, span);
    ctx.stopped_by = stopped_by;

    const auto run_start = Clock::now();
    auto stage_start = Clock::now();
    if (auto done = co_await stages::prepare_content(ctx, std::move(payload)); !done)
        co_return std::unexpected(ctx.abort(std::move(done.error())));
    auto prepare_ms = elapsed_ms(stage_start);

    stage_start = Clock::now();
    if (auto done = co_await stages::retrieve_related(ctx); !done)
        co_return std::unexpected(ctx.abort(std::move(done.error())));
    auto retrieve_ms = elapsed_ms(stage_start);

    stage_start = Clock::now();
    if (auto done = co_await stages::enrich(ctx); !done) co_return std::unexpected(ctx.abort(std::move(done.error())));
    auto enrich_ms = elapsed_ms(stage_start);

    stage_start = Clock::now();
    if (auto done = co_await stages::persist(ctx); !done)
        co_return std::unexpected(ctx.abort(std::move(done.error())));
    auto persist_ms = elapsed_ms(stage_start);
    auto total_ms = elapsed_ms(run_start);

    log::InSpan in(span);
    log::info(kTarget, "ingestion pipeline finished",
              {{"task_id", ctx.task_id},
               {"attempt", ctx.attempt},
               {"total_ms", total_ms},
               {"prepare_ms", prepare_ms},
               {"retrieve_ms", retrieve_ms},
               {"enrich_ms", enrich_ms},
               {"persist_ms", persist_ms}});
    co_return Result<void>{};
}

}  // namespace ingestion_pipeline::pipeline
