// A text ingested by the real worker while a re-embedding switches the embedding model to another
// of the same size: once the switch is made, no vector of the old model is stored.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/storage/types/query_answer.hpp"
#include "common/storage/types/system_settings.hpp"
#include "support/pipeline_fixture.hpp"
#include "support/worker_runner.hpp"
#include "testing/full_reembedding.hpp"

namespace ingestion_pipeline {
namespace {

namespace types = common::storage::types;
namespace routes = ::testing::fake_routes;
using namespace std::chrono_literals;

// The two names serve as labels for the fake services: a stored vector is later compared with the
// one that kNew gives for the same text.
constexpr std::string_view kOld = "text-embedding-3-small";
constexpr std::string_view kNew = "text-embedding-3-large";
// Both models use this size, so a stale vector would fit the index and pass any check of length;
// only its values tell which model made it.
constexpr std::uint32_t kDimensions = 1536;

class ModelSwitch : public testing_support::PipelineTest {
protected:
    void SetUp() override {
        PipelineTest::SetUp();
        // The worker's service at real speed; the re-embedding run has a quick one of its own, so
        // it switches while the text is still being embedded.
        model.slow_down(routes::kEmbeddings, 120ms);
        // Both services must answer differently per model, or the comparisons with fake_embedding
        // for kNew at the end could not tell an old vector from a new one.
        model.tell_models_apart();
        quick.tell_models_apart();
        IngestionConfig config;
        // A short base wait keeps a retry, should the switch cost the worker its attempt, well
        // inside the time the test waits for success.
        config.retry_base_secs = 1;
        worker = std::make_shared<pipeline::IngestionPipeline>(db_handle, services, config);
    }

    // The query has to filter on $id, the one parameter bound here. A failed read records a test
    // failure and gives an empty vector, so callers check the size before they rely on a loop over
    // the rows.
    template <class T>
    std::vector<T> rows_of(std::string_view query, const std::string& source_id) {
        auto answer = run(db().query(std::string(query), {{"id", source_id}}));
        auto all = types::take_all<T>(answer, 0);
        EXPECT_TRUE(all) << all.error().display();
        return all ? *all : std::vector<T>{};
    }

    testing::FakeModelService quick;
    std::shared_ptr<pipeline::IngestionPipeline> worker;
};

TEST_F(ModelSwitch, a_text_embedded_across_a_same_size_switch_keeps_only_vectors_of_the_new_model) {
    auto task = submit(testing_support::paragraphs(40));
    bool switched = false;
    std::size_t asked_before_switch = 0;
    // Polled until it returns true. One call makes the switch, guarded by switched; from then on
    // each call only looks at the task's state.
    auto done = [&] {
        if (!switched) {
            // Eight stored chunks prove that vectors of the old model are already in the table,
            // while most of the 40 paragraphs still wait for theirs.
            if (count("SELECT id FROM text_chunk WHERE source_id = $id;", {{"id", task.id}}) < 8) return false;
            platform::openai::Client ai("key", quick.base_url());
            types::ReembeddingOptions options;
            options.retry_waits = {};
            auto made = run(types::full_reembedding(db(), ai, std::string(kNew), kDimensions, options));
            EXPECT_TRUE(made) << made.error().display();
            // Taken after the switch has returned, so each request from this index on was sent
            // under the new setting.
            asked_before_switch = model.requests_to(routes::kEmbeddings).size();
            switched = true;
        }
        auto stored = run(db().get_item<types::IngestionTask>(task.id));
        return stored && *stored && (*stored)->state == types::TaskState::Succeeded;
    };
    ASSERT_TRUE(testing_support::run_worker_until(
        db_handle, worker, done, {std::chrono::seconds(300), 50ms, 50ms}, std::chrono::seconds(120)));

    auto settings = run(types::SystemSettings::get_current(db()));
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->embedding_model, kNew);
    EXPECT_FALSE(run(types::ReembeddingLease::pending(db())).value_or(std::nullopt));
    // The worker went on embedding with the model it had read: those vectors were made.
    const auto asked = model.requests_to(routes::kEmbeddings);
    std::size_t old_after_switch = 0;
    // A request that still names kOld here shows that the worker was in the middle of its text.
    // Without one the test would pass without having met the race.
    for (std::size_t i = asked_before_switch; i < asked.size(); ++i)
        if (nlohmann::json::parse(asked[i].body).value("model", "") == kOld) ++old_after_switch;
    EXPECT_GT(old_after_switch, 0u) << "the switch came after the text was embedded";

    auto chunks = rows_of<types::TextChunk>("SELECT * FROM text_chunk WHERE source_id = $id;", task.id);
    EXPECT_GE(chunks.size(), 40u);
    std::size_t of_old = 0;
    for (const auto& chunk : chunks) {
        EXPECT_EQ(chunk.embedding.size(), kDimensions);
        // The expected vector is computed again from the chunk's own text, so a vector of the
        // right model but of another text would count as wrong too.
        if (chunk.embedding != testing::fake_embedding(chunk.chunk, kDimensions, kNew)) ++of_old;
    }
    EXPECT_EQ(of_old, 0u) << "chunks stored with a vector of another model";
    auto entities = rows_of<types::KnowledgeEntity>("SELECT * FROM knowledge_entity WHERE source_id = $id;", task.id);
    EXPECT_FALSE(entities.empty());
    for (const auto& entity : entities) {
        SCOPED_TRACE(entity.name);
        // Entities are embedded from a text built of name, description and type, so the expected
        // vector needs the same builder.
        auto input = types::KnowledgeEntity::embedding_input(entity.name, entity.description, entity.entity_type);
        EXPECT_EQ(entity.embedding, testing::fake_embedding(input, kDimensions, kNew));
    }
}

}  // namespace
}  // namespace ingestion_pipeline
