/*
 * Claims ready ingestion tasks one at a time and runs them through the pipeline, in a loop with no
 * normal exit. A failed claim or an empty queue leads to a wait, while a processed task leads
 * straight to the next claim. Task failures are logged here and do not end the loop; scheduling a
 * retry or a dead letter is left to process_task. An exception from claiming or from releasing a
 * dead task does leave the loop and reaches run_supervised_worker.
 */
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>

#include "common/storage/types/field_rules.hpp"
#include "common/storage/types/ingestion_task.hpp"
#include "ingestion_pipeline/worker.hpp"
#include "platform/log/log.hpp"

namespace ingestion_pipeline {

namespace {

namespace log = platform::log;
namespace types = common::storage::types;
using common::AppError;

constexpr std::string_view kTarget = "ingestion_pipeline";

asio::awaitable<void> pause(std::chrono::milliseconds length) {
    asio::steady_timer timer(co_await asio::this_coro::executor, length);
    co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

std::string new_worker_id() { return "ingestion-worker-" + types::new_uuid_v4(); }

asio::awaitable<void> run_worker_loop(std::shared_ptr<const common::storage::db::SurrealDbClient> db,
                                          std::shared_ptr<const pipeline::IngestionPipeline> pipeline,
                                          WorkerOptions options) {
    // Made once per call, so a restarted loop claims under a new id.
    const auto worker_id = new_worker_id();
    for (;;) {
        std::vector<types::IngestionTask> given_up;
        auto claimed = co_await types::IngestionTask::claim_next_ready(*db, worker_id, types::utc_now(), options.lease,
                                                                       &given_up);
        // Runs before the claim result is looked at, so tasks given up are cleaned up even when
        // the claim failed or found nothing.
        for (const auto& task : given_up) co_await pipeline->release_dead_task(task);
        if (!claimed) {
            log::error(kTarget, "failed to claim ingestion task",
                       {{"worker_id", worker_id}, {"error", claimed.error().display()}});
            log::warn(kTarget, "Backing off for 1s after claim error");
            co_await pause(options.claim_backoff);
            continue;
        }
        // The outer result tells whether the claim worked, the inner one whether a task was ready.
        if (!*claimed) {
            co_await pause(options.idle_wait);
            continue;
        }
        // Copied now because the task is moved into process_task, and the failure log below still
        // needs its id.
        auto task_id = (*claimed)->id;
        log::info(kTarget, "claimed ingestion task",
                  {{"worker_id", worker_id}, {"task_id", task_id}, {"attempt", (*claimed)->attempts}});
        std::optional<AppError> failure;
        try {
            auto processed = co_await pipeline->process_task(std::move(**claimed));
            if (!processed) failure = std::move(processed.error());
        } catch (const std::exception& e) {
            failure = AppError::internal(std::string("ingestion task processing failed: ") + e.what());
        }
        if (failure) {
            log::error(kTarget, "ingestion task failed",
                       {{"worker_id", worker_id}, {"task_id", task_id}, {"error", failure->display()}});
        }
    }
}

}  // namespace ingestion_pipeline
