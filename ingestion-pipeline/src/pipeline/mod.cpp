#include "ingestion_pipeline/pipeline/mod.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <exception>

#include "ingestion_pipeline/pipeline/stages.hpp"
#include "platform/log/log.hpp"

namespace ingestion_pipeline::pipeline {

namespace {

namespace log = platform::log;
using namespace boost::asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kTarget = "ingestion_pipeline::pipeline";

std::uint64_t elapsed_ms(Clock::time_point since) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

// The lease of the attempt and its deadline: renewal every third of the lease, and an attempt
// ends a sixth of the lease before it would run out unrenewed, so no second worker can take the
// task over while this one still writes.
struct LeaseTimes {
    std::chrono::milliseconds renew_every;
    std::chrono::milliseconds deadline;

    explicit LeaseTimes(std::int64_t lease_secs) {
        std::chrono::milliseconds lease = std::chrono::seconds(std::max<std::int64_t>(lease_secs, 1));
        renew_every = lease / 3;
        deadline = lease - lease / 6;
    }
};

// Keeps the task leased while the attempt runs; ends with the reason the attempt must stop: the
// lease is no longer this worker's, or the deadline has come.
asio::awaitable<Result<void>> keep_lease(const types::IngestionTask& task, const SurrealDbClient& db) {
    LeaseTimes times(task.lease_duration_secs);
    const auto started = Clock::now();
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(times.deadline - (Clock::now() - started));
        if (left <= std::chrono::milliseconds::zero()) {
            co_return std::unexpected(AppError::processing(
                "the attempt passed its deadline of " + std::to_string(times.deadline.count()) + " ms"));
        }
        timer.expires_after(std::min(left, times.renew_every));
        co_await timer.async_wait(asio::use_awaitable);
        if (Clock::now() - started >= times.deadline) continue;
        auto renewed = co_await task.renew_lease(db);
        // Only a refused renewal means the task is no longer ours; a failed call is tried again at
        // the next renewal, and the deadline still ends the attempt in time.
        if (!renewed && renewed.error().kind() != AppError::Kind::Database)
            co_return std::unexpected(std::move(renewed.error()));
        if (!renewed)
            log::warn(kTarget, "could not renew the lease of the ingestion task",
                      {{"task_id", task.id}, {"error", renewed.error().display()}});
    }
}

// The pipeline, with anything thrown inside it turned into an error of this task alone.
}  // namespace

asio::awaitable<Result<void>> IngestionPipeline::guarded_drive(const types::IngestionTask& task,
                                                               types::IngestionPayload payload,
                                                               log::SpanContext parent) const {
    try {
        co_return co_await drive_in_span(task, std::move(payload), std::move(parent));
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

    auto raced = co_await (guarded_drive(*processing, std::move(payload), span) || keep_lease(*processing, *db_));
    Result<void> outcome;
    if (raced.index() == 0) {
        outcome = std::move(std::get<0>(raced));
    } else {
        auto stopped = std::move(std::get<1>(raced));
        // A lost lease is someone else's task now: nothing more is stored by this worker.
        if (stopped.error().kind() != AppError::Kind::Processing) co_return stopped;
        outcome = std::move(stopped);
    }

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
        co_await release_dead_task_screenshots(*dead);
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
    co_return std::unexpected(AppError::processing(message));
}

asio::awaitable<void> IngestionPipeline::release_dead_task_screenshots(const types::IngestionTask& task) const {
    auto released = co_await release_remembered_screenshots(*db_, *services_, task);
    if (!released)
        log::warn(kTarget, "could not remove the screenshots of the dead-lettered ingestion task",
                  {{"task_id", task.id}, {"error", released.error().display()}});
}

asio::awaitable<Result<void>> IngestionPipeline::drive_pipeline(const types::IngestionTask& task,
                                                                types::IngestionPayload payload) const {
    co_return co_await drive_in_span(task, std::move(payload), log::SpanContext::current());
}

asio::awaitable<Result<void>> IngestionPipeline::drive_in_span(const types::IngestionTask& task,
                                                               types::IngestionPayload payload,
                                                               log::SpanContext parent) const {
    auto span = parent.child(
        "drive_pipeline", {{"task_id", task.id}, {"attempt", task.attempts}, {"user_id", task.user_id}});
    PipelineContext ctx(task, *db_, config_, *services_, span);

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
