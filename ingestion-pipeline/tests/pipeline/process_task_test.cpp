#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "common/storage/types/system_settings.hpp"
#include "common/storage/types/text_content.hpp"
#include "platform/log/testing.hpp"
#include "support/pipeline_fixture.hpp"

namespace ingestion_pipeline {
namespace {

using testing_support::PipelineTest;
using testing_support::run_on_strand;
namespace log = platform::log;
namespace surreal = platform::surreal;
namespace types = common::storage::types;

constexpr std::string_view kChunksOf = "SELECT id FROM text_chunk WHERE source_id = $id;";
constexpr std::string_view kEntitiesOf = "SELECT id FROM knowledge_entity WHERE source_id = $id;";
constexpr std::string_view kEdgesOf = "SELECT id FROM relates_to WHERE metadata.source_id = $id;";

std::string long_text(std::size_t paragraphs) {
    std::string text;
    for (std::size_t p = 0; p < paragraphs; ++p) {
        for (int s = 0; s < 12; ++s)
            text += "Paragraph " + std::to_string(p) + " talks about gardening and compost in sentence " +
                    std::to_string(s) + ". ";
        text += "\n\n";
    }
    return text;
}

surreal::Object by_id(const std::string& id) { return surreal::Object{{"id", id}}; }

class ProcessTask : public PipelineTest {
protected:
    types::IngestionTask stored(const std::string& id) {
        auto task = run(db().get_item<types::IngestionTask>(id));
        EXPECT_TRUE(task && *task);
        return **task;
    }
};

TEST_F(ProcessTask, a_text_task_lands_its_content_chunks_entities_and_edges) {
    auto task = submit(long_text(6));
    auto claimed = claim();
    ASSERT_TRUE(claimed);
    log::testing::CaptureSink logs("info");
    auto processed = run_on_strand(pipeline->process_task(*claimed));
    ASSERT_TRUE(processed) << processed.error().display();

    EXPECT_EQ(stored(task.id).state, types::TaskState::Succeeded);
    auto content = run(db().get_item<types::TextContent>(task.id));
    ASSERT_TRUE(content && *content) << "the content is stored under the task's id";
    EXPECT_EQ((*content)->context, "a note");
    EXPECT_GE(count(kChunksOf, by_id(task.id)), 2);
    EXPECT_EQ(count(kEntitiesOf, by_id(task.id)), 3);
    EXPECT_EQ(count(kEdgesOf, by_id(task.id)), 1);
    EXPECT_EQ(logs.count(log::Level::Info, "ingestion_pipeline::pipeline", "ingestion pipeline finished"), 1u);
    EXPECT_EQ(logs.count(log::Level::Info, "ingestion_pipeline::pipeline", "ingestion task succeeded"), 1u);
}

TEST_F(ProcessTask, a_second_submission_lands_too_and_the_engine_keeps_answering) {
    for (int i = 0; i < 2; ++i) {
        auto task = submit(long_text(2) + " round " + std::to_string(i));
        auto claimed = claim();
        ASSERT_TRUE(claimed);
        auto processed = run_on_strand(pipeline->process_task(*claimed));
        ASSERT_TRUE(processed) << processed.error().display();
    }
    auto pinged = run(db().client().ping());
    EXPECT_TRUE(pinged) << "the vector indexes were not rebuilt, so the engine is still up";
    EXPECT_EQ(count("SELECT id FROM text_content;"), 2);
}

TEST_F(ProcessTask, a_retry_replaces_what_an_earlier_attempt_stored) {
    auto task = submit(long_text(4));
    auto claimed = claim();
    ASSERT_TRUE(claimed);
    drive_attempts(*claimed, 2);
    if (HasFatalFailure()) return;
    auto chunks = count(kChunksOf, by_id(task.id));
    EXPECT_GE(chunks, 2);
    EXPECT_EQ(count(kEntitiesOf, by_id(task.id)), 3);
    EXPECT_EQ(count(kEdgesOf, by_id(task.id)), 1);
    EXPECT_EQ(count("SELECT id FROM text_content;"), 1);
    EXPECT_EQ(count("SELECT id FROM text_chunk;"), chunks) << "no chunk of the first attempt is left";
}

TEST_F(ProcessTask, a_validation_failure_goes_straight_to_dead_letter) {
    types::IngestionPayload payload{types::IngestionPayload::Url{"https://example.com/", "", "web", "user-1"}};
    auto task = run(types::IngestionTask::create_and_add_to_db(std::move(payload), "user-1", db()));
    ASSERT_TRUE(task);
    auto claimed = claim();
    ASSERT_TRUE(claimed);
    auto processed = run_on_strand(pipeline->process_task(*claimed));
    ASSERT_FALSE(processed);
    EXPECT_EQ(processed.error().display(), "Ingestion Processing error: Validation error: only typed text in these tests");
    auto after = stored(task->id);
    EXPECT_EQ(after.state, types::TaskState::DeadLetter);
    EXPECT_EQ(after.error_message, "Validation error: only typed text in these tests");
    EXPECT_FALSE(after.error_code);
}

TEST_F(ProcessTask, a_model_failure_schedules_a_retry_after_thirty_seconds) {
    model.script(testing::fake_routes::kChat, testing::ScriptedAnswer::error(500, "model down"));
    auto task = submit("A short note about compost.");
    auto claimed = claim();
    ASSERT_TRUE(claimed);
    log::testing::CaptureSink logs("warn");
    auto before = types::utc_now();
    auto processed = run_on_strand(pipeline->process_task(*claimed));
    ASSERT_FALSE(processed);
    EXPECT_TRUE(processed.error().display().starts_with("Ingestion Processing error: OpenAI error: "))
        << processed.error().display();
    auto after = stored(task.id);
    EXPECT_EQ(after.state, types::TaskState::Failed);
    EXPECT_TRUE(after.error_message && after.error_message->starts_with("OpenAI error: "));
    EXPECT_GE(after.scheduled_at, before + std::chrono::seconds(29));
    EXPECT_LE(after.scheduled_at, types::utc_now() + std::chrono::seconds(31));
    EXPECT_TRUE(logs.contains(log::Level::Warn, "ingestion_pipeline::pipeline", "ingestion task failed; scheduled retry"));
    EXPECT_EQ(count("SELECT id FROM text_content;"), 0);
}

TEST_F(ProcessTask, the_last_failed_attempt_goes_to_dead_letter) {
    auto task = submit("A short note about compost.");
    for (int attempt = 1; attempt <= 3; ++attempt) {
        model.script(testing::fake_routes::kChat, testing::ScriptedAnswer::chat("not json"));
        auto reset = run(db().query("UPDATE type::thing('ingestion_task', $id) SET scheduled_at = time::now();",
                                    by_id(task.id)));
        ASSERT_TRUE(types::expect_all_ok(reset));
        auto claimed = claim();
        ASSERT_TRUE(claimed) << "attempt " << attempt;
        EXPECT_EQ(claimed->attempts, static_cast<std::uint32_t>(attempt));
        run_on_strand(pipeline->process_task(*claimed));
    }
    auto after = stored(task.id);
    EXPECT_EQ(after.state, types::TaskState::DeadLetter);
    ASSERT_TRUE(after.error_message);
    EXPECT_TRUE(after.error_message->starts_with("LLM parsing error: Failed to parse LLM response into analysis: "))
        << *after.error_message;
}

TEST_F(ProcessTask, enrichment_uses_the_stored_ingestion_prompt) {
    auto set = run(db().query("UPDATE system_settings:current SET ingestion_system_prompt = 'Find the plants.';"));
    ASSERT_TRUE(types::expect_all_ok(set));
    submit("A short note about compost.");
    auto claimed = claim();
    ASSERT_TRUE(claimed);
    ASSERT_TRUE(run_on_strand(pipeline->process_task(*claimed)));
    auto chats = model.requests_to(testing::fake_routes::kChat);
    ASSERT_EQ(chats.size(), 1u);
    auto body = nlohmann::json::parse(chats[0].body);
    EXPECT_EQ(body["messages"][0]["role"], "system");
    EXPECT_EQ(body["messages"][0]["content"], "Find the plants.");
    EXPECT_EQ(body["response_format"]["json_schema"]["name"], "content_analysis");
}

TEST_F(ProcessTask, duplicate_entity_keys_become_one_entity) {
    model.script(testing::fake_routes::kChat,
                 testing::ScriptedAnswer::chat(R"({"knowledge_entities": [
        {"key": "a", "name": "Compost", "description": "first", "entity_type": "Idea"},
        {"key": "a", "name": "Compost again", "description": "second", "entity_type": "Idea"},
        {"key": "b", "name": "Garden", "description": "third", "entity_type": "project"}],
      "relationships": [{"type": "RelatedTo", "source": "a", "target": "b"}]})"));
    auto task = submit("A short note about compost.");
    auto claimed = claim();
    ASSERT_TRUE(claimed);
    ASSERT_TRUE(run_on_strand(pipeline->process_task(*claimed)));
    EXPECT_EQ(count(kEntitiesOf, by_id(task.id)), 2);
    EXPECT_EQ(count(kEdgesOf, by_id(task.id)), 1);
    EXPECT_EQ(count("SELECT id FROM relates_to WHERE record::exists(in) AND record::exists(out);"), 1)
        << "the edge joins the entities that were stored";
}

TEST_F(ProcessTask, an_edge_to_an_id_the_model_was_not_shown_is_dropped) {
    model.script(testing::fake_routes::kChat,
                 testing::ScriptedAnswer::chat(R"({"knowledge_entities": [
        {"key": "a", "name": "Compost", "description": "first", "entity_type": "Idea"}],
      "relationships": [{"type": "RelatedTo", "source": "a", "target": "0f0e0d0c-0b0a-4909-8807-060504030201"}]})"));
    auto task = submit("A short note about compost.");
    auto claimed = claim();
    ASSERT_TRUE(claimed);
    log::testing::CaptureSink logs("warn");
    ASSERT_TRUE(run_on_strand(pipeline->process_task(*claimed)));
    EXPECT_EQ(count(kEntitiesOf, by_id(task.id)), 1);
    EXPECT_EQ(count(kEdgesOf, by_id(task.id)), 0);
    EXPECT_TRUE(logs.contains(log::Level::Warn, "ingestion_pipeline::pipeline::stages",
                              "relationship to an unknown entity id dropped"));
}

}  // namespace
}  // namespace ingestion_pipeline

namespace ingestion_pipeline {
namespace {

namespace types = common::storage::types;

class AttemptDeadline : public testing_support::PipelineTest {
protected:
    // A task on a 3 s lease whose enrichment answer takes 1.6 s, processing on another thread.
    std::future<common::Result<void>> start_slow_attempt(types::IngestionTask& task) {
        model.script(testing::fake_routes::kChat,
                     testing::ScriptedAnswer::chat(R"({"knowledge_entities": [], "relationships": []})")
                         .with_delay(std::chrono::milliseconds(1600)));
        task = submit("A short note about compost.");
        claimed = claim(std::chrono::seconds(3));
        EXPECT_TRUE(claimed);
        return std::async(std::launch::async,
                          [this] { return testing_support::run_on_strand(pipeline->process_task(*claimed)); });
    }

    std::optional<types::IngestionTask> claimed;
};

TEST_F(AttemptDeadline, a_hanging_model_call_fails_the_attempt_before_the_lease_runs_out) {
    model.script(testing::fake_routes::kChat, testing::ScriptedAnswer::hanging());
    auto task = submit("A short note about compost.");
    auto claimed = claim(std::chrono::seconds(3));
    ASSERT_TRUE(claimed);
    auto started = std::chrono::steady_clock::now();
    auto processed = testing_support::run_on_strand(pipeline->process_task(*claimed));
    auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(processed);
    EXPECT_EQ(processed.error().display(),
              "Ingestion Processing error: Ingestion Processing error: the attempt passed its deadline of 2500 ms");
    EXPECT_LT(took, std::chrono::seconds(3)) << "given up before the lease would lapse";
    auto after = run(db().get_item<common::storage::types::IngestionTask>(task.id));
    ASSERT_TRUE(after && *after);
    EXPECT_EQ((*after)->state, common::storage::types::TaskState::Failed);
}

TEST_F(AttemptDeadline, a_slow_attempt_keeps_its_lease_renewed) {
    auto started = common::storage::types::utc_now();
    types::IngestionTask task;
    auto processing = start_slow_attempt(task);
    std::this_thread::sleep_for(std::chrono::milliseconds(1300));
    auto during = run(db().get_item<common::storage::types::IngestionTask>(task.id));
    ASSERT_TRUE(during && *during && (*during)->locked_at);
    EXPECT_GE(*(*during)->locked_at, started + std::chrono::milliseconds(900)) << "renewed after a third of the lease";
    auto processed = processing.get();
    ASSERT_TRUE(processed) << processed.error().display();
    auto after = run(db().get_item<common::storage::types::IngestionTask>(task.id));
    ASSERT_TRUE(after && *after);
    EXPECT_EQ((*after)->state, common::storage::types::TaskState::Succeeded);
}

TEST_F(AttemptDeadline, an_attempt_whose_lease_was_taken_over_stops_and_stores_nothing) {
    types::IngestionTask task;
    auto processing = start_slow_attempt(task);
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    auto taken = run(db().query("UPDATE type::thing('ingestion_task', $id) SET worker_id = 'another-worker';",
                                platform::surreal::Object{{"id", task.id}}));
    ASSERT_TRUE(common::storage::types::expect_all_ok(taken));
    auto processed = processing.get();
    ASSERT_FALSE(processed);
    EXPECT_EQ(processed.error().display(), "Validation error: Invalid task transition: Processing -> renew_lease");
    auto after = run(db().get_item<common::storage::types::IngestionTask>(task.id));
    ASSERT_TRUE(after && *after);
    EXPECT_EQ((*after)->state, common::storage::types::TaskState::Processing);
    EXPECT_EQ((*after)->worker_id, "another-worker");
    EXPECT_EQ(count("SELECT id FROM text_content;"), 0);
}

}  // namespace
}  // namespace ingestion_pipeline
