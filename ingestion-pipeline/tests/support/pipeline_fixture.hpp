#pragma once
// A migrated database on the real engine, the fake model service, and a pipeline whose services
// are the production ones except where a test replaces one.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <fmt/format.h>

#include <functional>
#include <future>
#include <memory>
#include <string>

#include "common/storage/types/ingestion_task.hpp"
#include "ingestion_pipeline/pipeline/mod.hpp"
#include "ingestion_pipeline/pipeline/services.hpp"
#include "testing/database.hpp"
#include "testing/fake_model_service.hpp"

namespace ingestion_pipeline::testing_support {

namespace asio = boost::asio;
namespace types = common::storage::types;
using pipeline::DefaultPipelineServices;
using pipeline::RetrievedEntity;

// The embedding model and size the migrations put in the settings.
inline const types::EmbeddingModel kSeededModel{"text-embedding-3-small", 1536};

// What is stored under a source id, for count(query, by_id(source)).
inline constexpr std::string_view kChunksOf = "SELECT id FROM text_chunk WHERE source_id = $id;";
inline constexpr std::string_view kEntitiesOf = "SELECT id FROM knowledge_entity WHERE source_id = $id;";
inline constexpr std::string_view kEdgesOf = "SELECT id FROM relates_to WHERE metadata.source_id = $id;";

inline platform::surreal::Object by_id(const std::string& id) { return platform::surreal::Object{{"id", id}}; }

// Paragraphs of about 600 characters, one chunk each.
inline std::string paragraphs(int count) {
    std::string text;
    for (int p = 0; p < count; ++p) {
        if (!text.empty()) text += "\n\n";
        for (int word = 0; word < 100; ++word) text += fmt::format("w{}x{} ", p, word);
    }
    return text;
}

// Typed text only, and a fixed list of similar entities (or, with use_retrieval, the production
// retrieval).
class TextServices : public DefaultPipelineServices {
public:
    using DefaultPipelineServices::DefaultPipelineServices;

    asio::awaitable<common::Result<types::TextContent>> prepare_text_content(
        types::IngestionPayload payload) const override {
        if (auto* text = std::get_if<types::IngestionPayload::Text>(&payload.value))
            co_return types::TextContent::make(text->text, text->context, text->category, std::nullopt, std::nullopt,
                                               text->user_id);
        co_return std::unexpected(common::AppError::validation("only typed text in these tests"));
    }
    asio::awaitable<common::Result<std::vector<RetrievedEntity>>> retrieve_similar_entities(
        const types::TextContent& content) const override {
        if (use_retrieval) co_return co_await DefaultPipelineServices::retrieve_similar_entities(content);
        co_return similar;
    }

    std::vector<RetrievedEntity> similar;
    bool use_retrieval = false;
};

// Runs a coroutine on one strand of the test executor, as the worker runs.
template <class T>
T run_on_strand(asio::awaitable<T> work) {
    std::promise<T> promise;
    auto result = promise.get_future();
    asio::co_spawn(asio::make_strand(testing::database::executor()),
                   testing::database::detail::deliver(std::move(work), promise),
                   [&promise](std::exception_ptr failure) {
                       if (failure) promise.set_exception(failure);
                   });
    return result.get();
}

class PipelineTest : public testing::database::DatabaseTest {
protected:
    bool migrated() const override { return true; }

    void SetUp() override {
        DatabaseTest::SetUp();
        db_handle = std::make_shared<const common::storage::db::SurrealDbClient>(db());
        openai = std::make_shared<const platform::openai::Client>("test-key", model.base_url());
        common::utils::config::AppConfig config;
        config.openai_api_key = "test-key";
        config.openai_base_url = model.base_url();
        services = std::make_shared<TextServices>(db_handle, openai, config, nullptr);
        pipeline = std::make_shared<pipeline::IngestionPipeline>(db_handle, services);
    }

    types::IngestionTask submit(std::string text, std::string user_id = "user-1") {
        types::IngestionPayload payload{types::IngestionPayload::Text{std::move(text), "a note", "notes", user_id}};
        auto task = run(types::IngestionTask::create_and_add_to_db(std::move(payload), user_id, db()));
        EXPECT_TRUE(task) << task.error().display();
        return *task;
    }

    // Claims the next ready task under a fixed worker id, or another worker's at its own time.
    std::optional<types::IngestionTask> claim(std::chrono::seconds lease = std::chrono::seconds(300),
                                              std::string worker_id = "ingestion-worker-test",
                                              types::Timestamp now = types::utc_now()) {
        auto claimed = run(types::IngestionTask::claim_next_ready(db(), std::move(worker_id), now, lease));
        EXPECT_TRUE(claimed) << claimed.error().display();
        return claimed ? *claimed : std::nullopt;
    }

    // The claimed task as attempt `attempt` of it; the task's row counts that attempt as its
    // claim would.
    types::IngestionTask as_attempt(const types::IngestionTask& claimed, std::uint32_t attempt) {
        auto counted = run(db().query("UPDATE type::thing('ingestion_task', $id) SET attempts = $attempts;",
                                      {{"id", claimed.id}, {"attempts", static_cast<std::int64_t>(attempt)}}));
        EXPECT_TRUE(types::expect_all_ok(counted));
        auto this_attempt = claimed;
        this_attempt.attempts = attempt;
        return this_attempt;
    }

    // Drives attempts 1 to `attempts` of a claimed task one after the other, each expected to succeed.
    void drive_attempts(const types::IngestionTask& claimed, std::uint32_t attempts) {
        for (std::uint32_t attempt = 1; attempt <= attempts; ++attempt) {
            auto driven = run_on_strand(pipeline->drive_pipeline(as_attempt(claimed, attempt), claimed.content));
            ASSERT_TRUE(driven) << "attempt " << attempt << ": " << driven.error().display();
        }
    }

    // The length of the rows a query gives, e.g. "SELECT id FROM text_chunk WHERE source_id = $id".
    std::int64_t count(std::string_view query, platform::surreal::Object params = {}) {
        auto answer = run(db().query(std::string(query), std::move(params)));
        auto rows = types::statement_value(answer, 0);
        EXPECT_TRUE(rows) << rows.error().display();
        if (!rows || !(*rows)->as_array()) return -1;
        return static_cast<std::int64_t>((*rows)->as_array()->size());
    }

    testing::FakeModelService model;
    std::shared_ptr<const common::storage::db::SurrealDbClient> db_handle;
    std::shared_ptr<const platform::openai::Client> openai;
    std::shared_ptr<TextServices> services;
    std::shared_ptr<pipeline::IngestionPipeline> pipeline;
};

}  // namespace ingestion_pipeline::testing_support
