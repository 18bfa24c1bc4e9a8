#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "ingestion_pipeline/worker.hpp"
#include "platform/log/testing.hpp"
#include "support/pipeline_fixture.hpp"
#include "support/worker_runner.hpp"
#include "testing/closed_port.hpp"

namespace ingestion_pipeline {
namespace {

namespace log = platform::log;
namespace types = common::storage::types;
using namespace std::chrono_literals;

class WorkerLoop : public testing_support::PipelineTest {
protected:
    template <class Done>
    bool run_loop_until(Done done) {
        return testing_support::run_worker_until(db_handle, pipeline, std::move(done));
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
