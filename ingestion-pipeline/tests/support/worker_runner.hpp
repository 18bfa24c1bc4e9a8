#pragma once
// Runs the real worker loop on one strand of the test executor until a condition holds.

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "ingestion_pipeline/worker.hpp"
#include "testing/database.hpp"

namespace ingestion_pipeline::testing_support {

inline asio::awaitable<void> run_worker_for_test(std::shared_ptr<const common::storage::db::SurrealDbClient> db,
                                                std::shared_ptr<const pipeline::IngestionPipeline> pipeline,
                                                WorkerOptions options) {
    co_await run_worker_loop(std::move(db), std::move(pipeline), options);
}

// Runs the loop (by default a 300 s lease, 50 ms idle wait and back-off) until `done` holds
// (checked every 50 ms, by default for at most 20 s), then cancels it; gives whether `done` held.
template <class Done>
bool run_worker_until(std::shared_ptr<const common::storage::db::SurrealDbClient> db,
                      std::shared_ptr<const pipeline::IngestionPipeline> pipeline, Done done,
                      WorkerOptions options = {std::chrono::seconds(300), std::chrono::milliseconds(50),
                                               std::chrono::milliseconds(50)},
                      std::chrono::seconds limit = std::chrono::seconds(20)) {
    using namespace std::chrono_literals;
    auto strand = asio::make_strand(::testing::database::executor());
    asio::cancellation_signal stop;
    std::promise<void> ended;
    asio::co_spawn(strand, run_worker_for_test(std::move(db), std::move(pipeline), options),
                   asio::bind_cancellation_slot(stop.slot(), [&](std::exception_ptr) { ended.set_value(); }));
    bool reached = false;
    for (auto until = std::chrono::steady_clock::now() + limit; !reached && std::chrono::steady_clock::now() < until;) {
        std::this_thread::sleep_for(50ms);
        reached = done();
    }
    asio::post(strand, [&] { stop.emit(asio::cancellation_type::terminal); });
    ended.get_future().wait();
    return reached;
}

}  // namespace ingestion_pipeline::testing_support
