#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <thread>

#include "ingestion_pipeline/worker.hpp"
#include "platform/log/testing.hpp"
#include "support/pipeline_fixture.hpp"
#include "testing/closed_port.hpp"

namespace ingestion_pipeline {
namespace {

namespace log = platform::log;
namespace types = common::storage::types;
using namespace std::chrono_literals;

asio::awaitable<void> loop_until_cancelled(std::shared_ptr<const common::storage::db::SurrealDbClient> db,
                                           std::shared_ptr<const pipeline::IngestionPipeline> pipeline) {
    co_await run_worker_loop(std::move(db), std::move(pipeline), WorkerOptions{std::chrono::seconds(300), 50ms, 50ms});
}

class WorkerLoop : public testing_support::PipelineTest {
protected:
    // Runs the loop until `done` holds (checked every 50 ms, at most 20 s), then cancels it.
    template <class Done>
    bool run_loop_until(Done done) {
        auto strand = asio::make_strand(testing::database::executor());
        asio::cancellation_signal stop;
        std::promise<void> ended;
        asio::co_spawn(strand, loop_until_cancelled(db_handle, pipeline),
                       asio::bind_cancellation_slot(stop.slot(), [&](std::exception_ptr) { ended.set_value(); }));
        bool reached = false;
        for (int i = 0; i < 400 && !reached; ++i) {
            std::this_thread::sleep_for(50ms);
            reached = done();
        }
        asio::post(strand, [&] { stop.emit(asio::cancellation_type::terminal); });
        ended.get_future().wait();
        return reached;
    }

    types::TaskState state_of(const std::string& id) {
        auto task = run(db().get_item<types::IngestionTask>(id));
        return task && *task ? (*task)->state : types::TaskState::Cancelled;
    }
};

TEST_F(WorkerLoop, a_poison_task_ends_in_dead_letter_and_the_next_task_still_succeeds) {
    types::IngestionPayload poison{types::IngestionPayload::Url{"https://example.com/", "", "web", "user-1"}};
    auto bad = run(types::IngestionTask::create_and_add_to_db(std::move(poison), "user-1", db()));
    ASSERT_TRUE(bad);
    auto good = submit("A note about compost heaps and worms.");
    log::testing::CaptureSink logs("info");
    ASSERT_TRUE(run_loop_until([&] {
        return state_of(bad->id) == types::TaskState::DeadLetter && state_of(good.id) == types::TaskState::Succeeded;
    }));
    EXPECT_EQ(logs.count(log::Level::Info, "ingestion_pipeline", "claimed ingestion task"), 2u);
    EXPECT_EQ(logs.count(log::Level::Error, "ingestion_pipeline", "ingestion task failed"), 1u);
    for (const auto& event : logs.events()) {
        if (event.message != "claimed ingestion task") continue;
        auto worker = event.field_text("worker_id");
        ASSERT_TRUE(worker);
        EXPECT_TRUE(worker->starts_with("ingestion-worker-"));
        EXPECT_EQ(worker->size(), 53u);
    }
}

TEST(WorkerId, is_fresh_for_every_loop) {
    auto a = new_worker_id();
    EXPECT_NE(a, new_worker_id());
    EXPECT_EQ(a.size(), 53u);
}

TEST(SupervisedWorker, restarts_after_a_failed_connection_with_a_doubling_pause) {
    testing::ClosedPort closed;
    common::utils::config::AppConfig config;
    config.surrealdb_address = "ws://127.0.0.1:" + std::to_string(closed.port());
    config.openai_api_key = "k";
    log::testing::CaptureSink logs("error");
    asio::io_context io;
    asio::co_spawn(io, run_supervised_worker(config, nullptr, nullptr), asio::detached);
    io.run_for(3500ms);  // tries at 0 s, 1 s and 3 s
    std::size_t restarts = 0;
    for (const auto& event : logs.events())
        if (event.target == "main" && event.message.starts_with("Worker could not connect to the database: ")) ++restarts;
    EXPECT_EQ(restarts, 3u);
}

}  // namespace
}  // namespace ingestion_pipeline
