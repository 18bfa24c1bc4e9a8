/*
 * Keeps an ingestion worker running, restarting it whenever a run ends. A run connects to the
 * database if none is shared, builds a model client and a pipeline around it, and hands both to
 * run_worker_loop. A failed connection or an exception becomes a logged reason, and the next run
 * follows after a pause that grows while runs keep failing quickly.
 */
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>

#include "ingestion_pipeline/worker.hpp"
#include "platform/log/log.hpp"

namespace ingestion_pipeline {

namespace {

namespace log = platform::log;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kTarget = "main";
constexpr std::chrono::seconds kFirstPause{1};
// Serves both as the cap on the pause and as the run length beyond which the pause is reset.
constexpr std::chrono::seconds kLongestPause{60};

// One run of the worker: its connection (or the shared one), its model client, its pipeline and
// the loop. Gives the reason it ended.
asio::awaitable<std::string> run_once(const AppConfig& config,
                                      std::shared_ptr<const common::storage::db::SurrealDbClient> db,
                                      std::shared_ptr<pipeline::RerankerPool> reranker_pool, WorkerOptions options) {
    // The pointer is this run's own copy, so a connection opened here is not kept by the
    // supervisor: with no shared client, the next run connects afresh.
    if (!db) {
        auto connected = co_await common::storage::db::SurrealDbClient::connect(
            config.surrealdb_address, config.surrealdb_username, config.surrealdb_password,
            config.surrealdb_namespace, config.surrealdb_database);
        if (!connected) co_return "Worker could not connect to the database: " + connected.error().debug();
        db = std::make_shared<const common::storage::db::SurrealDbClient>(std::move(*connected));
    }
    auto openai_client = std::make_shared<const platform::openai::Client>(config.openai_api_key, config.openai_base_url);
    auto pipeline = pipeline::IngestionPipeline::create(db, std::move(openai_client), config, std::move(reranker_pool));
    log::info(kTarget, "Starting worker process");
    co_await run_worker_loop(db, std::move(pipeline), options);
    co_return "Worker stopped";
}

}  // namespace

bool shares_web_database(std::string_view address) { return address == "memory" || address.starts_with("mem://"); }

asio::awaitable<void> run_supervised_worker(AppConfig config,
                                            std::shared_ptr<const common::storage::db::SurrealDbClient> shared_db,
                                            std::shared_ptr<pipeline::RerankerPool> reranker_pool,
                                            WorkerOptions options) {
    std::chrono::milliseconds pause = kFirstPause;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        const auto started = Clock::now();
        std::string reason;
        try {
            reason = co_await run_once(config, shared_db, reranker_pool, options);
        } catch (const std::exception& e) {
            reason = std::string("Worker failed: ") + e.what();
        }
        // A worker that ran a good while before it failed starts again promptly.
        if (Clock::now() - started > kLongestPause) pause = kFirstPause;
        log::error(kTarget, reason + "; restarting in " + std::to_string(pause.count()) + " ms");
        timer.expires_after(pause);
        co_await timer.async_wait(asio::use_awaitable);
        // The pauses run 1, 2, 4, 8, 16 and 32 seconds, then stay at 60, because 64 is cut to the
        // cap. The explicit type is needed since the two arguments are in different units.
        pause = std::min<std::chrono::milliseconds>(pause * 2, kLongestPause);
    }
}

}  // namespace ingestion_pipeline
