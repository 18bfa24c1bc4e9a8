#pragma once
// The ingestion worker loop: polls the task queue, leases the next ready task under this
// loop's worker id and processes it, for ever. One task at a time; a failed task never stops
// the loop. Run it on one strand (or a single-threaded context): the pipeline's concurrent
// steps share state without locks.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <string>

#include "common/error.hpp"
#include "common/storage/db.hpp"
#include "common/utils/config.hpp"
#include "ingestion_pipeline/pipeline/mod.hpp"

namespace ingestion_pipeline {

namespace asio = boost::asio;

struct WorkerOptions {
    std::chrono::seconds lease{300};
    std::chrono::milliseconds idle_wait{500};
    std::chrono::milliseconds claim_backoff{1000};
};

// "ingestion-worker-" followed by a fresh UUID v4.
std::string new_worker_id();

// Never returns: a failed claim or task is logged and the loop goes on. A broken connection is
// the client's to restore (it connects again by itself), so the loop claims on it again.
asio::awaitable<void> run_worker_loop(std::shared_ptr<const common::storage::db::SurrealDbClient> db,
                                                  std::shared_ptr<const pipeline::IngestionPipeline> pipeline,
                                                  WorkerOptions options = {});

}  // namespace ingestion_pipeline

namespace ingestion_pipeline {

using common::utils::config::AppConfig;

// True for the addresses of a private in-memory engine, whose data only the web's own handle
// sees: the worker then shares that handle instead of connecting.
bool shares_web_database(std::string_view address);

// The worker of `main`, for the life of the process: with `shared_db` it works on that handle,
// otherwise on a connection of its own; it shares the web's reranker pool (null with reranking
// off). Whenever it fails (its connection cannot be made, or it throws) it logs at ERROR and
// starts again on a new connection, after 1 s, then 2 s, doubling up to 60 s.
asio::awaitable<void> run_supervised_worker(AppConfig config,
                                            std::shared_ptr<const common::storage::db::SurrealDbClient> shared_db,
                                            std::shared_ptr<pipeline::RerankerPool> reranker_pool,
                                            WorkerOptions options = {});

}  // namespace ingestion_pipeline
