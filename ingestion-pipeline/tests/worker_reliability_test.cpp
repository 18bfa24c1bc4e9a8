// A worker killed in the middle of its tasks loses nothing and stores nothing twice: a second
// worker takes the lapsed tasks over and finishes them.
//
// The worker runs as a child process: this test binary started again with a filter that runs
// only the (otherwise disabled) child test below, told by the environment where the database
// and the model service are.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "common/storage/types/ingestion_task.hpp"
#include "common/storage/types/query_answer.hpp"
#include "ingestion_pipeline/worker.hpp"
#include "testing/database.hpp"
#include "testing/fake_model_service.hpp"

extern char** environ;

namespace ingestion_pipeline {
namespace {

namespace asio = boost::asio;
namespace types = common::storage::types;
namespace surreal = platform::surreal;
using namespace std::chrono_literals;
using common::storage::db::SurrealDbClient;

constexpr int kTasks = 20;
constexpr std::chrono::seconds kLease{3};

const char* env(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

// The child: a worker with a short lease until it is killed.
TEST(DISABLED_ChildWorker, works_until_killed) {
    if (std::string_view(env("VELKA_CHILD_WORKER")) != "1") GTEST_SKIP() << "run only as the child of a test";
    asio::io_context io;
    asio::co_spawn(
        asio::make_strand(io),
        []() -> asio::awaitable<void> {
            auto db = co_await SurrealDbClient::connect(env("CHILD_DB_ADDRESS"), env("CHILD_DB_USER"),
                                                        env("CHILD_DB_PASS"), env("CHILD_DB_NS"), env("CHILD_DB_DB"));
            if (!db) std::abort();
            auto handle = std::make_shared<const SurrealDbClient>(std::move(*db));
            common::utils::config::AppConfig config;
            config.openai_api_key = "test-key";
            config.openai_base_url = env("CHILD_MODEL_URL");
            auto openai = std::make_shared<const platform::openai::Client>(config.openai_api_key, config.openai_base_url);
            auto pipeline = pipeline::IngestionPipeline::create(handle, openai, config, nullptr);
            co_await run_worker_loop(handle, pipeline, WorkerOptions{kLease, 100ms, 200ms});
        }(),
        asio::detached);
    io.run();
}

class ChildProcess {
public:
    explicit ChildProcess(const std::vector<std::string>& extra_env) {
        std::vector<std::string> args = {"/proc/self/exe", "--gtest_filter=DISABLED_ChildWorker.*",
                                         "--gtest_also_run_disabled_tests"};
        std::vector<std::string> envs = extra_env;
        for (char** e = environ; *e; ++e) envs.emplace_back(*e);
        std::vector<char*> argv, envp;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : envs) envp.push_back(e.data());
        envp.push_back(nullptr);
        if (posix_spawn(&pid_, "/proc/self/exe", nullptr, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    }
    ~ChildProcess() { kill(); }
    bool started() const { return pid_ > 0; }
    void kill() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
};

template <class T>
T run(asio::awaitable<T> work) {
    return testing::database::run(std::move(work));
}

class WorkerReliability : public ::testing::Test {
protected:
    void SetUp() override {
        auto where = testing::database::address(testing::database::Transport::WebSocket);
        ASSERT_TRUE(where) << where.error();
        address = *where;
        ns = "reliability_" + std::to_string(::getpid());
        const auto& root = testing::database::root();
        auto connected = run(SurrealDbClient::connect(address, root.user, root.pass, ns, "tasks"));
        ASSERT_TRUE(connected) << connected.error().debug();
        db.emplace(std::move(*connected));
        auto migrated = run(db->apply_migrations());
        ASSERT_TRUE(migrated) << migrated.error().debug();
    }

    std::vector<std::string> child_env() const {
        const auto& root = testing::database::root();
        return {"VELKA_CHILD_WORKER=1", "VELKA_LOG=off", "CHILD_DB_ADDRESS=" + address, "CHILD_DB_USER=" + root.user,
                "CHILD_DB_PASS=" + root.pass, "CHILD_DB_NS=" + ns, "CHILD_DB_DB=tasks",
                "CHILD_MODEL_URL=" + model.base_url()};
    }

    std::vector<types::IngestionTask> tasks() {
        auto all = run(db->select_all<types::IngestionTask>());
        EXPECT_TRUE(all) << all.error().display();
        return all ? *all : std::vector<types::IngestionTask>{};
    }

    std::size_t in_state(types::TaskState state) {
        std::size_t n = 0;
        for (const auto& task : tasks()) n += task.state == state;
        return n;
    }

    std::size_t rows(std::string_view query) {
        auto answer = run(db->query(std::string(query)));
        auto value = types::statement_value(answer, 0);
        EXPECT_TRUE(value) << query << ": " << value.error().display();
        return value && (*value)->as_array() ? (*value)->as_array()->size() : 9999;
    }

    template <class Done>
    bool wait_until(Done done, std::chrono::seconds limit) {
        auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            if (done()) return true;
            std::this_thread::sleep_for(20ms);
        }
        return done();
    }

    testing::FakeModelService model;
    std::string address;
    std::string ns;
    std::optional<SurrealDbClient> db;
};

constexpr std::string_view kAnalysis = R"({"knowledge_entities": [
    {"key": "a", "name": "Compost", "description": "Rotting plants", "entity_type": "Idea"},
    {"key": "b", "name": "Garden", "description": "Where plants grow", "entity_type": "Project"}],
  "relationships": [{"type": "RelatedTo", "source": "a", "target": "b"}]})";

constexpr std::string_view kEntitiesWithoutContent =
    "SELECT id FROM knowledge_entity WHERE !record::exists(type::thing('text_content', source_id));";

TEST_F(WorkerReliability, a_killed_worker_leaves_no_duplicate_or_orphan_and_a_second_one_finishes) {
    // Slow answers keep tasks in flight when the kill comes; slow embeddings hold a task between
    // its graph records and its content.
    for (int i = 0; i < kTasks + 10; ++i)
        model.script(testing::fake_routes::kChat, testing::ScriptedAnswer::chat(std::string(kAnalysis)).with_delay(150ms));
    for (int i = 0; i < 8 * kTasks; ++i) {
        auto vector = testing::fake_embedding("slow " + std::to_string(i), testing::FakeModelService::kDefaultDimensions);
        model.script(testing::fake_routes::kEmbeddings, testing::ScriptedAnswer::embeddings({vector}).with_delay(60ms));
    }
    for (int i = 0; i < kTasks; ++i) {
        std::string text;
        for (int s = 0; s < 60; ++s) text += "Task " + std::to_string(i) + " sentence " + std::to_string(s) + " on compost. ";
        types::IngestionPayload payload{types::IngestionPayload::Text{text, "note", "garden", "user-1"}};
        auto task = run(types::IngestionTask::create_and_add_to_db(std::move(payload), "user-1", *db));
        ASSERT_TRUE(task) << task.error().display();
    }

    {
        ChildProcess first(child_env());
        ASSERT_TRUE(first.started());
        ASSERT_TRUE(wait_until([&] { return in_state(types::TaskState::Succeeded) >= 3; }, 30s))
            << "the first worker got going";
        // Killed in the middle of a task's writes: its graph records are stored, its content not.
        ASSERT_TRUE(wait_until([&] { return rows(kEntitiesWithoutContent) > 0; }, 20s));
        first.kill();
    }
    EXPECT_EQ(in_state(types::TaskState::Processing), 1u) << "killed with a task in flight";
    EXPECT_GT(rows(kEntitiesWithoutContent), 0u) << "killed with a task half written";

    ChildProcess second(child_env());
    ASSERT_TRUE(second.started());
    auto all_ended = [&] {
        for (const auto& task : tasks())
            if (task.state != types::TaskState::Succeeded && task.state != types::TaskState::DeadLetter) return false;
        return true;
    };
    ASSERT_TRUE(wait_until(all_ended, 40s)) << "the second worker finished every task";
    second.kill();

    std::size_t succeeded = 0;
    for (const auto& task : tasks()) {
        if (task.state == types::TaskState::DeadLetter) {
            EXPECT_TRUE(task.error_message && !task.error_message->empty()) << task.id;
            continue;
        }
        ++succeeded;
        auto content = run(db->get_item<types::TextContent>(task.id));
        EXPECT_TRUE(content && *content) << "content of " << task.id;
    }
    EXPECT_GT(succeeded, 0u);
    EXPECT_EQ(rows("SELECT id FROM text_content;"), succeeded);
    EXPECT_EQ(rows("SELECT id FROM text_chunk WHERE !record::exists(type::thing('text_content', source_id));"), 0u);
    EXPECT_EQ(rows(kEntitiesWithoutContent), 0u);
    EXPECT_EQ(rows("SELECT id FROM relates_to WHERE !record::exists(type::thing('text_content', metadata.source_id)) "
                   "OR !record::exists(in) OR !record::exists(out);"),
              0u);
    EXPECT_EQ(rows("SELECT * FROM (SELECT count() AS n, source_id, chunk FROM text_chunk GROUP BY source_id, chunk) "
                   "WHERE n > 1;"),
              0u);
    EXPECT_EQ(rows("SELECT * FROM (SELECT count() AS n, source_id, name FROM knowledge_entity GROUP BY source_id, name) "
                   "WHERE n > 1;"),
              0u);
    EXPECT_EQ(rows("SELECT id FROM knowledge_entity;"), 2 * succeeded);
    EXPECT_EQ(rows("SELECT id FROM relates_to;"), succeeded);
}

}  // namespace
}  // namespace ingestion_pipeline
