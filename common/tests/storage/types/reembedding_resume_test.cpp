// A re-embedding killed between two of its batches, in a process of its own, over a database
// that outlives it: the program starts again on that database, searches still work, and the run
// started again completes with only the records it had not staged.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "common/storage/types/query_answer.hpp"
#include "common/storage/types/reembedding_lease.hpp"
#include "common/storage/types/system_settings.hpp"
#include "common/storage/types/text_chunk.hpp"
#include "testing/database.hpp"
#include "testing/fake_model_service.hpp"

extern char** environ;

namespace common::storage::types {
namespace {

using ::testing::FakeModelService;
using ::testing::ScriptedAnswer;
using ::testing::database::run;
namespace routes = ::testing::fake_routes;
using db::SurrealDbClient;

constexpr std::uint32_t kNewDimensions = 8;
constexpr const char* kStaged = "RETURN count((SELECT VALUE id FROM embedding_stage));";

struct Row {
    std::string id;
    std::string input;
    static constexpr auto fields() { return std::tuple{id_field<Row>(), field("input", &Row::input)}; }
};

// The re-embedding program, started with the root credentials in its environment only.
class ReembeddingProcess {
public:
    ReembeddingProcess(const std::string& address, const std::string& ns, const std::string& database,
                       const std::string& base_url, std::size_t batch_size) {
        std::vector<std::string> env_text;
        for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
        env_text.push_back("SURREALDB_USERNAME=" + ::testing::database::root().user);
        env_text.push_back("SURREALDB_PASSWORD=" + ::testing::database::root().pass);
        std::vector<std::string> args{VELKA_REEMBEDDING_RUN, address, ns, database, base_url, "embed-model",
                                      std::to_string(kNewDimensions), std::to_string(batch_size), "test-run"};
        std::vector<char*> envp, argv;
        for (auto& text : env_text) envp.push_back(text.data());
        envp.push_back(nullptr);
        for (auto& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
    }
    ~ReembeddingProcess() { kill(); }

    void kill() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    // The exit code, or -1 when it did not end on its own.
    int wait() {
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t pid_ = -1;
};

class InterruptedReembedding : public ::testing::Test {
protected:
    void SetUp() override {
        auto where = ::testing::database::address(::testing::database::Transport::WebSocket);
        ASSERT_TRUE(where) << where.error();
        address_ = *where;
        ns_ = "reembedding_" + std::to_string(::getpid());
        db_ = connect();
        ASSERT_TRUE(db_);
        auto migrated = run(db_->apply_migrations());
        ASSERT_TRUE(migrated) << migrated.error().debug();
        // The change that waits, held by the runs of this test.
        auto requested = run(ReembeddingLease::request(*db_, "embed-model", kNewDimensions, "test-run"));
        ASSERT_TRUE(requested && *requested);
    }

    // A connection of its own, as a program starting again would open.
    std::optional<SurrealDbClient> connect() {
        const auto& root = ::testing::database::root();
        auto opened = run(SurrealDbClient::connect(address_, root.user, root.pass, ns_, "db"));
        EXPECT_TRUE(opened) << opened.error().debug();
        return opened ? std::optional(std::move(*opened)) : std::nullopt;
    }

    QueryAnswer query(const std::string& text, surreal::Object params = {}) {
        return run(db_->query(text, std::move(params)));
    }

    // The ids of the chunks nearest to the vector, through the vector index.
    std::vector<std::string> nearest(const SurrealDbClient& db, const std::vector<float>& vector) {
        auto answer = run(db.query("SELECT VALUE id FROM (SELECT meta::id(id) AS id, vector::distance::knn() AS distance "
                                   "FROM text_chunk WHERE embedding <|2,40|> $vector ORDER BY distance);",
                                   {{"vector", ValueCodec<std::vector<float>>::write(vector)}}));
        auto value = statement_value(answer, 0);
        EXPECT_TRUE(value) << value.error().debug();
        std::vector<std::string> ids;
        if (value && (*value)->as_array())
            for (const auto& id : *(*value)->as_array()) ids.push_back(*id.as_text());
        return ids;
    }

    std::int64_t count(const std::string& text) {
        auto answer = query(text);
        auto value = statement_value(answer, 0);
        EXPECT_TRUE(value) << value.error().debug();
        return value ? (*value)->as_int().value_or(-1) : -1;
    }

    std::string address_;
    std::string ns_;
    std::optional<SurrealDbClient> db_;
};

TEST_F(InterruptedReembedding, a_start_after_a_kill_between_batches_succeeds_and_the_run_started_again_completes) {
    std::vector<TextChunk> chunks;
    for (int i = 0; i < 6; ++i) {
        std::vector<float> old(1536, 0.0f);
        old[i] = 1.0f;
        chunks.push_back(TextChunk::make("s" + std::to_string(i % 2), "piece " + std::to_string(i), old,
                                         i % 2 ? "u2" : "u1"));
        auto stored = run(db_->store_item(chunks.back()));
        ASSERT_TRUE(stored) << stored.error().debug();
    }
    // The run embeds the rows in the order the table gives them: the first two answer, the third
    // never does, so the process is killed after its first batch of two was written.
    auto answer = query("SELECT id, chunk AS input FROM text_chunk;");
    auto rows = take_all<Row>(answer, 0);
    ASSERT_TRUE(rows && rows->size() == 6u);
    FakeModelService fake;
    for (int i = 0; i < 2; ++i)
        fake.script(routes::kEmbeddings,
                    ScriptedAnswer::embeddings({::testing::fake_embedding((*rows)[i].input, kNewDimensions)}));
    fake.script(routes::kEmbeddings, ScriptedAnswer::hanging());
    {
        ReembeddingProcess process(address_, ns_, "db", fake.base_url(), 2);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (fake.requests_to(routes::kEmbeddings).size() < 3 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_EQ(fake.requests_to(routes::kEmbeddings).size(), 3u) << "the run never reached its second batch";
        process.kill();
    }
    EXPECT_EQ(count(kStaged), 2);

    // The program starts again on that database, and the old vectors still serve searches.
    auto restarted = connect();
    ASSERT_TRUE(restarted);
    auto started = run(restarted->apply_migrations());
    ASSERT_TRUE(started) << started.error().debug();
    EXPECT_EQ(nearest(*restarted, chunks[3].embedding).front(), chunks[3].id);

    // Started again, the run embeds only the four rows it had not staged.
    ReembeddingProcess again(address_, ns_, "db", fake.base_url(), 2);
    EXPECT_EQ(again.wait(), 0);
    EXPECT_EQ(fake.requests_to(routes::kEmbeddings).size(), 3u + 4u);

    for (const auto& chunk : chunks) {
        SCOPED_TRACE(chunk.chunk);
        auto after = run(restarted->get_item<TextChunk>(chunk.id));
        ASSERT_TRUE(after && *after);
        EXPECT_EQ((*after)->embedding, ::testing::fake_embedding(chunk.chunk, kNewDimensions));
        EXPECT_EQ(nearest(*restarted, ::testing::fake_embedding(chunk.chunk, kNewDimensions)).front(), chunk.id);
    }
    EXPECT_EQ(count(kStaged), 0) << "the stage is emptied";
    auto settings = run(SystemSettings::get_current(*restarted));
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->embedding_model, "embed-model");
    EXPECT_EQ(settings->embedding_dimensions, kNewDimensions);
    auto second_start = run(restarted->apply_migrations());
    EXPECT_TRUE(second_start) << second_start.error().debug();
}

}  // namespace
}  // namespace common::storage::types
