/*
 * Runs whole ingestion tasks against a test database and a fake model service, then checks the
 * task's state, the stored records, the logs and the requests sent. The usual path is submit,
 * claim, process_task; a retry is driven straight through drive_pipeline as attempt 2. Scripted
 * answers have to be queued before the call that uses them, and without a script the fake model
 * gives its default analysis. ProcessTask covers results, retries and clean-up; AttemptDeadline
 * uses short leases to cover renewal, time-outs and takeover.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "common/storage/types/system_settings.hpp"
#include "common/storage/types/text_content.hpp"
#include "common/storage/types/user.hpp"
#include "platform/log/testing.hpp"
#include "ingestion_pipeline/pipeline/stages.hpp"
#include "support/pipeline_fixture.hpp"
#include "support/worker_runner.hpp"

namespace ingestion_pipeline {
namespace {

using testing_support::by_id;
using testing_support::kChunksOf;
using testing_support::kEdgesOf;
using testing_support::kEntitiesOf;
using testing_support::PipelineTest;
using testing_support::run_on_strand;
namespace log = platform::log;
namespace surreal = platform::surreal;
namespace types = common::storage::types;

// Builds text long enough to be split into several chunks. With one-digit paragraph numbers a
// paragraph is twelve sentences of 61 or 62 characters and a blank line, 736 in all, so
// long_text(6) has 4416 characters.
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

class ProcessTask : public PipelineTest {
protected:
    // Reads the task afresh from the database, because the copies a test holds do not change when
    // the pipeline updates the record. The id has to name a stored task, as the result is
    // dereferenced.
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
    // Works on the claimed copy and not the submitted one: the claim is what sets the attempt
    // number and the worker.
    auto processed = run_on_strand(pipeline->process_task(*claimed));
    ASSERT_TRUE(processed) << processed.error().display();

    EXPECT_EQ(stored(task.id).state, types::TaskState::Succeeded);
    auto content = run(db().get_item<types::TextContent>(task.id));
    ASSERT_TRUE(content && *content) << "the content is stored under the task's id";
    EXPECT_EQ((*content)->context, "a note");
    EXPECT_GE(count(kChunksOf, by_id(task.id)), 2);
    // No chat answer is scripted here, so the exact numbers 3 and 1 come from the fake model's
    // default analysis. The chunk count is only bounded, since it depends on how the text is
    // split.
    EXPECT_EQ(count(kEntitiesOf, by_id(task.id)), 3);
    EXPECT_EQ(count(kEdgesOf, by_id(task.id)), 1);
    EXPECT_EQ(logs.count(log::Level::Info, "ingestion_pipeline::pipeline", "ingestion pipeline finished"), 1u);
    EXPECT_EQ(logs.count(log::Level::Info, "ingestion_pipeline::pipeline", "ingestion task succeeded"), 1u);
}

TEST_F(ProcessTask, a_second_submission_lands_too_and_the_engine_keeps_answering) {
    for (int i = 0; i < 2; ++i) {
        // The suffix makes the two texts differ, so the second round is new content and not a
        // repeat of the first.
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
    // A fatal assertion inside a helper only leaves the helper, so the test has to ask for it and
    // stop by itself.
    if (HasFatalFailure()) return;
    auto chunks = count(kChunksOf, by_id(task.id));
    EXPECT_GE(chunks, 2);
    EXPECT_EQ(count(kEntitiesOf, by_id(task.id)), 3);
    EXPECT_EQ(count(kEdgesOf, by_id(task.id)), 1);
    EXPECT_EQ(count("SELECT id FROM text_content;"), 1);
    // The table's total is compared with the task's own count: equal numbers mean that no chunk is
    // left under another source.
    EXPECT_EQ(count("SELECT id FROM text_chunk;"), chunks) << "no chunk of the first attempt is left";
}

// Another content's ingestion linked to an entity of the task's first attempt; the retry clears
// that attempt's records but keeps the joined entity, and with it the other content's edge.
TEST_F(ProcessTask, a_retry_keeps_entities_another_content_joined) {
    auto task = submit(long_text(2));
    auto claimed = claim();
    ASSERT_TRUE(claimed);
    // Only the first attempt runs here, so that its entities exist for the other content to link
    // to before the retry clears them.
    drive_attempts(*claimed, 1);
    if (HasFatalFailure()) return;
    auto answer = run(db().query("SELECT * FROM knowledge_entity WHERE source_id = $id LIMIT 1;", by_id(task.id)));
    auto joined = types::take_all<types::KnowledgeEntity>(answer, 0);
    ASSERT_TRUE(joined && joined->size() == 1);

    // The edge starts at a key of this same answer and ends at the id of an entity that is already
    // stored, which is how a model links new knowledge to old.
    model.script(testing::fake_routes::kChat, testing::ScriptedAnswer::chat(R"({"knowledge_entities": [
        {"key": "m", "name": "Mulch", "description": "a cover for the soil", "entity_type": "Idea"}],
      "relationships": [{"type": "RelatedTo", "source": "m", "target": ")" + joined->front().id + R"("}]})"));
    // The entity has to be among those shown to the model; an edge to an id that was not shown is
    // dropped before the write.
    services->similar = {pipeline::RetrievedEntity{joined->front(), {}, 0.9f}};
    auto other = submit("Mulch keeps the soil of the garden beds moist.");
    auto other_claimed = claim();
    ASSERT_TRUE(other_claimed);
    ASSERT_TRUE(run_on_strand(pipeline->process_task(*other_claimed)));
    ASSERT_EQ(count(kEdgesOf, by_id(other.id)), 1) << "the other content's edge joins the task's entity";

    // Emptied so that the retry is not offered the joined entity; its new records then come from
    // the default answer alone.
    services->similar.clear();
    // Calls the pipeline directly as attempt 2, which spares the test a failed first attempt and
    // the wait before a second claim.
    auto driven = run_on_strand(pipeline->drive_pipeline(as_attempt(*claimed, 2), claimed->content));
    ASSERT_TRUE(driven) << driven.error().display();
    EXPECT_EQ(count("SELECT id FROM knowledge_entity WHERE meta::id(id) = $id;", by_id(joined->front().id)), 1)
        << "the joined entity stays";
    EXPECT_EQ(count(kEdgesOf, by_id(other.id)), 1) << "the other content keeps its edge";
    // The first attempt stored three. Two are cleared, the joined one stays and the retry adds
    // three: 3 - 2 + 3 = 4.
    EXPECT_EQ(count(kEntitiesOf, by_id(task.id)), 4) << "the retry's three and the joined one";
    EXPECT_EQ(count(kEdgesOf, by_id(task.id)), 1) << "the first attempt's edge is gone, the retry's stored";
}

// Attempt 1 stored the task's records; attempt 2's retrieval finds entities of other contents
// but none of its own earlier ones, so the model never links to what persist then removes.
TEST_F(ProcessTask, a_retry_is_never_shown_its_own_earlier_entities) {
    // Turns on the search over stored entities in place of the preset list in similar, since what
    // the search leaves out is the point here.
    services->use_retrieval = true;
    auto other = submit("Compost heaps turn kitchen scraps into soil for the garden beds.");
    auto other_claimed = claim();
    ASSERT_TRUE(other_claimed);
    ASSERT_TRUE(run_on_strand(pipeline->process_task(*other_claimed)));
    auto task = submit("Compost needs air and water: a garden compost heap turns kitchen scraps into soil.");
    auto claimed = claim();
    ASSERT_TRUE(claimed);
    drive_attempts(*claimed, 1);
    if (HasFatalFailure()) return;
    auto ids_of = [&](const std::string& source) {
        auto answer = run(db().query("SELECT VALUE meta::id(id) FROM knowledge_entity WHERE source_id = $id;",
                                     by_id(source)));
        auto ids = types::take_all<std::string>(answer, 0);
        EXPECT_TRUE(ids) << ids.error().display();
        return ids ? *ids : std::vector<std::string>{};
    };
    // Read before the retry, which replaces these records; afterwards the old ids could no longer
    // be looked up.
    auto earlier = ids_of(task.id);
    auto others = ids_of(other.id);
    ASSERT_EQ(earlier.size(), 3u);
    ASSERT_FALSE(others.empty());

    auto driven = run_on_strand(pipeline->drive_pipeline(as_attempt(*claimed, 2), claimed->content));
    ASSERT_TRUE(driven) << driven.error().display();
    auto chats = model.requests_to(testing::fake_routes::kChat);
    // One request for the other content and one for each of the two attempts. The last is
    // therefore the retry's.
    ASSERT_EQ(chats.size(), 3u);
    // Message 0 is the system prompt; message 1 carries the text together with the entities the
    // search found.
    auto shown = nlohmann::json::parse(chats.back().body)["messages"][1]["content"].get<std::string>();
    bool other_shown = false;
    for (const auto& id : others) other_shown = other_shown || shown.find(id) != std::string::npos;
    // Checked before the absence of its own entities: if the search had found nothing at all,
    // their absence would prove nothing.
    EXPECT_TRUE(other_shown) << "the retrieval found the other content's entities: " << shown;
    for (const auto& id : earlier) EXPECT_EQ(shown.find(id), std::string::npos) << "shown its own entity " << id;
    EXPECT_EQ(count(kEntitiesOf, by_id(task.id)), 3);
    EXPECT_EQ(count(kEdgesOf, by_id(task.id)), 1);
}

// The last attempt fails on a chunk embedding while its graph transaction commits: with no retry
// to come, the task's chunks, entities and edges go with it.
TEST_F(ProcessTask, a_task_dead_lettered_by_its_last_attempt_leaves_no_records) {
    auto task = submit(long_text(4));
    // Done before the claim, so that the claimed copy carries the limit and its first attempt is
    // also its last.
    ASSERT_TRUE(types::expect_all_ok(
        run(db().query("UPDATE type::thing('ingestion_task', $id) SET max_attempts = 1;", by_id(task.id)))));
    // Three good answers for the three entities of the default analysis, so that the graph can be
    // written although the chunks fail.
    for (int i = 0; i < 3; ++i)
        model.script(testing::fake_routes::kEmbeddings,
                     testing::ScriptedAnswer::embeddings(
                         {testing::fake_embedding("entity " + std::to_string(i), testing::FakeModelService::kDefaultDimensions)}));
    // The delay leaves the graph transaction time to commit before the failure arrives. An
    // immediate error could end the attempt with nothing written, and there would be nothing to
    // clean up.
    model.script(testing::fake_routes::kEmbeddings,
                 testing::ScriptedAnswer::error(500, "embeddings down").with_delay(std::chrono::milliseconds(800)));
    auto claimed = claim();
    ASSERT_TRUE(claimed);
    auto processed = run_on_strand(pipeline->process_task(*claimed));
    ASSERT_FALSE(processed);
    EXPECT_EQ(stored(task.id).state, types::TaskState::DeadLetter);
    // The three zeros have to hold together: the chunks were never complete, but the entities and
    // edges were written and have to be removed again.
    EXPECT_EQ(count(kChunksOf, by_id(task.id)), 0);
    EXPECT_EQ(count(kEntitiesOf, by_id(task.id)), 0);
    EXPECT_EQ(count(kEdgesOf, by_id(task.id)), 0);
}

// The last attempt was killed after its graph write; the claim that finds its lease lapsed gives
// the task up and removes those records, but for the entity another content's edge joins.
TEST_F(ProcessTask, a_task_given_up_after_its_lapsed_last_lease_keeps_only_what_another_content_needs) {
    // Processed first, because the edge that protects an entity of the lapsed task has to start at
    // an entity of this content.
    auto other = submit("Garden beds need compost and mulch.");
    auto other_claimed = claim();
    ASSERT_TRUE(other_claimed);
    ASSERT_TRUE(run_on_strand(pipeline->process_task(*other_claimed)));
    auto answer = run(db().query("SELECT VALUE meta::id(id) FROM knowledge_entity WHERE source_id = $id LIMIT 1;",
                                 by_id(other.id)));
    auto other_entity = types::take_all<std::string>(answer, 0);
    ASSERT_TRUE(other_entity && other_entity->size() == 1);

    auto task = submit("A note about compost that never finished.");
    // Puts the record in the state a killed worker leaves: being processed, its one attempt used
    // and its lock an hour old. The test does not claim the task, as the worker's own claim has to
    // find it.
    ASSERT_TRUE(types::expect_all_ok(run(db().query(
        "UPDATE type::thing('ingestion_task', $id) SET state = 'Processing', attempts = 1, max_attempts = 1, "
        "worker_id = 'ingestion-worker-killed', locked_at = time::now() - 1h;",
        by_id(task.id)))));
    auto vector = testing::fake_embedding("compost", testing::FakeModelService::kDefaultDimensions);
    auto first = types::KnowledgeEntity::make(task.id, "Compost", "rotting plants", types::KnowledgeEntityType::Idea,
                                              std::nullopt, vector, "user-1");
    // The entity that has to survive. It differs from the first only in being the target of the
    // other content's edge.
    auto needed = types::KnowledgeEntity::make(task.id, "Heap", "a pile", types::KnowledgeEntityType::Idea,
                                               std::nullopt, vector, "user-1");
    // The first edge lies within the task and goes with it. The second carries other.id as its
    // source, so it belongs to the other content and keeps its target alive.
    std::vector<types::KnowledgeRelationship> edges{
        types::KnowledgeRelationship::make(first.id, needed.id, "user-1", task.id, "RelatedTo"),
        types::KnowledgeRelationship::make(other_entity->front(), needed.id, "user-1", other.id, "RelatedTo")};
    IngestionConfig tuning;
    ASSERT_TRUE(run_on_strand(pipeline::store_graph_entities(db(), tuning, {first, needed}, edges,
                                                             testing_support::kSeededModel)));
    // A chunk is stored too, because chunks are removed without exception and their count tells
    // the wait below when the clean-up has run.
    ASSERT_TRUE(run_on_strand(pipeline::store_chunk_batch(
        db(), tuning, {types::TextChunk::make(task.id, "A note about compost", vector, "user-1")},
        testing_support::kSeededModel)));

    auto worker = std::make_shared<const pipeline::IngestionPipeline>(db_handle, services);
    // Waits for the chunks as well as the state, since the state alone does not show that the
    // records have been removed.
    auto given_up = [&] { return stored(task.id).state == types::TaskState::DeadLetter && count(kChunksOf, by_id(task.id)) == 0; };
    EXPECT_TRUE(testing_support::run_worker_until(db_handle, worker, given_up));
    EXPECT_EQ(stored(task.id).error_message, "Lease expired after the last attempt");
    EXPECT_EQ(count(kChunksOf, by_id(task.id)), 0);
    EXPECT_EQ(count(kEdgesOf, by_id(task.id)), 0);
    EXPECT_EQ(count("SELECT id FROM knowledge_entity WHERE source_id = $id AND meta::id(id) = $needed;",
                    surreal::Object{{"id", task.id}, {"needed", needed.id}}),
              1)
        << "the entity another content's edge joins stays";
    // Of the two entities written above only the needed one is left, so the edge between them has
    // lost its start and is gone too.
    EXPECT_EQ(count(kEntitiesOf, by_id(task.id)), 1);
    // One edge from the other content's own analysis and the one written above to the needed
    // entity.
    EXPECT_EQ(count(kEdgesOf, by_id(other.id)), 2) << "the other content keeps its own edges";
}

// The account goes while the task's chunks are being embedded, its graph records already
// written: the deletion removes those, and nothing after it lands for the user who no longer
// exists.
TEST_F(ProcessTask, an_account_deleted_during_its_ingestion_keeps_nothing_of_it) {
    // Slow embeddings hold the gap open between the graph write and the first stored chunk, which
    // is when the account has to go.
    model.slow_down(testing::fake_routes::kEmbeddings, std::chrono::milliseconds(60));
    // Forty paragraphs are nearly 30,000 characters, enough chunks to keep the embedding busy
    // while this thread polls and deletes.
    auto task = submit(long_text(40));
    auto claimed = claim();
    ASSERT_TRUE(claimed);
    // Runs on its own thread so that the deletion can happen in the middle. Should an assertion
    // below leave the test early, the future's destructor still waits for the thread, and claimed,
    // declared before it, outlives it.
    auto processing = std::async(std::launch::async, [&] { return run_on_strand(pipeline->process_task(*claimed)); });
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Polls for the first entity rather than sleeping a fixed time; the 60 second limit keeps a
    // pipeline that writes none from hanging the test.
    while (count(kEntitiesOf, by_id(task.id)) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_GT(count(kEntitiesOf, by_id(task.id)), 0) << "the graph records were written";
    // Together with the check above this fixes the moment of the deletion: the graph is written
    // and no chunk is. Otherwise the test would cover another case without saying so.
    ASSERT_EQ(count(kChunksOf, by_id(task.id)), 0) << "the chunks are still being embedded";
    common::utils::config::AppConfig config;
    config.data_dir = ::testing::TempDir() + "velka-deleted-account";
    ASSERT_TRUE(run(types::User::delete_account("user-1", db(), config)));
    // Collected before the counts, so that a late write of the running attempt would be seen.
    auto processed = processing.get();
    EXPECT_FALSE(processed) << "the attempt ends without storing";
    EXPECT_EQ(count("SELECT id FROM text_content WHERE user_id = 'user-1';"), 0);
    EXPECT_EQ(count("SELECT id FROM text_chunk WHERE user_id = 'user-1';"), 0);
    EXPECT_EQ(count("SELECT id FROM knowledge_entity WHERE user_id = 'user-1';"), 0);
    // An edge keeps its owner inside metadata and not in a field of its own, unlike the other
    // three tables.
    EXPECT_EQ(count("SELECT id FROM relates_to WHERE metadata.user_id = 'user-1';"), 0);
}

TEST_F(ProcessTask, a_processing_failure_reads_its_prefix_once) {
    // Replaces the preparation alone, so the attempt fails at its first step, before a model is
    // asked or a record is written.
    struct Unreadable : testing_support::TextServices {
        using TextServices::TextServices;
        boost::asio::awaitable<common::Result<types::TextContent>> prepare_text_content(
            types::IngestionPayload) const override {
            co_return std::unexpected(common::AppError::processing("the file could not be read"));
        }
    };
    common::utils::config::AppConfig config;
    // Takes the place of the fixture's pipeline, so the calls below go through the failing
    // services.
    pipeline = std::make_shared<pipeline::IngestionPipeline>(db_handle,
                                                             std::make_shared<Unreadable>(db_handle, openai, config, nullptr));
    auto task = submit("A short note about compost.");
    auto claimed = claim();
    ASSERT_TRUE(claimed);
    auto processed = run_on_strand(pipeline->process_task(*claimed));
    ASSERT_FALSE(processed);
    // The cause is a processing error already and the task's error would add the same prefix; it
    // has to appear once. Other kinds keep their own prefix behind it, as in "Ingestion Processing
    // error: Validation error: ...".
    EXPECT_EQ(processed.error().display(), "Ingestion Processing error: the file could not be read");
    EXPECT_EQ(stored(task.id).error_message, "Ingestion Processing error: the file could not be read");
}

TEST_F(ProcessTask, a_validation_failure_goes_straight_to_dead_letter) {
    // The test services accept typed text only, so a web address is a simple way to get a
    // validation error; the page is not fetched.
    types::IngestionPayload payload{types::IngestionPayload::Url{"https://example.com/", "", "web", "user-1"}};
    auto task = run(types::IngestionTask::create_and_add_to_db(std::move(payload), "user-1", db()));
    ASSERT_TRUE(task);
    auto claimed = claim();
    ASSERT_TRUE(claimed);
    auto processed = run_on_strand(pipeline->process_task(*claimed));
    ASSERT_FALSE(processed);
    EXPECT_EQ(processed.error().display(), "Ingestion Processing error: Validation error: only typed text in these tests");
    auto after = stored(task->id);
    // The first attempt is enough: bad input would fail the same way again, so no retry is
    // scheduled.
    EXPECT_EQ(after.state, types::TaskState::DeadLetter);
    // The task stores the cause without the outer prefix, which only the returned error carries.
    EXPECT_EQ(after.error_message, "Validation error: only typed text in these tests");
    EXPECT_FALSE(after.error_code);
}

TEST_F(ProcessTask, a_model_failure_schedules_a_retry_after_thirty_seconds) {
    model.script(testing::fake_routes::kChat, testing::ScriptedAnswer::error(500, "model down"));
    auto task = submit("A short note about compost.");
    auto claimed = claim();
    ASSERT_TRUE(claimed);
    log::testing::CaptureSink logs("warn");
    // Taken before the attempt so that it can serve as the lower bound for the retry time.
    auto before = types::utc_now();
    auto processed = run_on_strand(pipeline->process_task(*claimed));
    ASSERT_FALSE(processed);
    EXPECT_TRUE(processed.error().display().starts_with("Ingestion Processing error: OpenAI error: "))
        << processed.error().display();
    auto after = stored(task.id);
    // Failed means that a retry will come, while DeadLetter is final.
    EXPECT_EQ(after.state, types::TaskState::Failed);
    EXPECT_TRUE(after.error_message && after.error_message->starts_with("OpenAI error: "));
    // The retry is due 30 seconds after the failure, which falls between before and now. With a
    // second of slack on each side the limits are before + 29 s and now + 31 s.
    EXPECT_GE(after.scheduled_at, before + std::chrono::seconds(29));
    EXPECT_LE(after.scheduled_at, types::utc_now() + std::chrono::seconds(31));
    EXPECT_TRUE(logs.contains(log::Level::Warn, "ingestion_pipeline::pipeline", "ingestion task failed; scheduled retry"));
    // The content is not stored by a failed attempt, so the retry starts without leftovers of it.
    EXPECT_EQ(count("SELECT id FROM text_content;"), 0);
}

TEST_F(ProcessTask, the_last_failed_attempt_goes_to_dead_letter) {
    auto task = submit("A short note about compost.");
    for (int attempt = 1; attempt <= 3; ++attempt) {
        // One bad answer for each attempt; without it a later attempt would get the default
        // analysis and succeed.
        model.script(testing::fake_routes::kChat, testing::ScriptedAnswer::chat("not json"));
        // A failed attempt sets scheduled_at in the future, and the claim would not find the task
        // until then. Moving it to now replaces the wait.
        auto reset = run(db().query("UPDATE type::thing('ingestion_task', $id) SET scheduled_at = time::now();",
                                    by_id(task.id)));
        ASSERT_TRUE(types::expect_all_ok(reset));
        auto claimed = claim();
        ASSERT_TRUE(claimed) << "attempt " << attempt;
        // The claim does the counting, so the number is already right before the attempt has run.
        EXPECT_EQ(claimed->attempts, static_cast<std::uint32_t>(attempt));
        run_on_strand(pipeline->process_task(*claimed));
    }
    auto after = stored(task.id);
    EXPECT_EQ(after.state, types::TaskState::DeadLetter);
    ASSERT_TRUE(after.error_message);
    // The wording comes from reading the model's answer, so it also shows that the task died of
    // this error and not of another.
    EXPECT_TRUE(after.error_message->starts_with("LLM parsing error: Failed to parse LLM response into analysis: "))
        << *after.error_message;
}

TEST_F(ProcessTask, enrichment_uses_the_stored_ingestion_prompt) {
    // The settings record is changed before the task is processed, so the prompt in the request
    // has to come from the database and not from a built-in default.
    auto set = run(db().query("UPDATE system_settings:current SET ingestion_system_prompt = 'Find the plants.';"));
    ASSERT_TRUE(types::expect_all_ok(set));
    submit("A short note about compost.");
    auto claimed = claim();
    ASSERT_TRUE(claimed);
    ASSERT_TRUE(run_on_strand(pipeline->process_task(*claimed)));
    auto chats = model.requests_to(testing::fake_routes::kChat);
    // One text takes a single chat request, so the first body is the whole conversation to check.
    ASSERT_EQ(chats.size(), 1u);
    auto body = nlohmann::json::parse(chats[0].body);
    EXPECT_EQ(body["messages"][0]["role"], "system");
    EXPECT_EQ(body["messages"][0]["content"], "Find the plants.");
    EXPECT_EQ(body["response_format"]["json_schema"]["name"], "content_analysis");
}

TEST_F(ProcessTask, duplicate_entity_keys_become_one_entity) {
    // Key "a" appears twice and the relationship refers to it, so the three entities have to
    // become two and the edge has to find the one that was kept. The type "project" in lower case
    // is accepted as well.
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
    // Checks both ends of the edge: one built from the id of the dropped duplicate would point at
    // a record that does not exist.
    EXPECT_EQ(count("SELECT id FROM relates_to WHERE record::exists(in) AND record::exists(out);"), 1)
        << "the edge joins the entities that were stored";
}

TEST_F(ProcessTask, an_edge_to_an_id_the_model_was_not_shown_is_dropped) {
    // The target has the form of an id but was not among the entities shown to the model. Only the
    // edge is dropped, with a warning; the entity and the task itself go through.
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

// Runs attempts on leases of 3 seconds, so that renewals and lost leases happen within a test's
// patience. Renewal comes after a third of the lease, here about one second.
class AttemptDeadline : public testing_support::PipelineTest {
protected:
    // A task on a 3 s lease whose enrichment answer takes 1.6 s, processing on another thread.
    std::future<common::Result<void>> start_slow_attempt(types::IngestionTask& task) {
        // Empty lists are a valid analysis, so the delay is the only unusual thing about the
        // answer and the attempt succeeds if it is left alone.
        model.script(testing::fake_routes::kChat,
                     testing::ScriptedAnswer::chat(R"({"knowledge_entities": [], "relationships": []})")
                         .with_delay(std::chrono::milliseconds(1600)));
        // Hands the submitted task back through the parameter, because the return value is the
        // future and the caller needs the id to look at the record meanwhile.
        task = submit("A short note about compost.");
        claimed = claim(std::chrono::seconds(3));
        EXPECT_TRUE(claimed);
        // The caller has to keep the future: dropping it would block until the attempt ends, as
        // the destructor of a future from std::async waits.
        return std::async(std::launch::async,
                          [this] { return testing_support::run_on_strand(pipeline->process_task(*claimed)); });
    }

    // A member and not a local, because the thread started above reads it after start_slow_attempt
    // has returned.
    std::optional<types::IngestionTask> claimed;
};

TEST_F(AttemptDeadline, a_hanging_model_call_ends_at_the_requests_own_time_out) {
    platform::openai::ClientOptions quick;
    // Half the length of the 3 second lease, so the client gives up first and the error is the
    // model call's own rather than one about the lease.
    quick.request_timeout = std::chrono::milliseconds(1500);
    auto impatient = std::make_shared<const platform::openai::Client>("test-key", model.base_url(), quick);
    common::utils::config::AppConfig config;
    auto hanging_services = std::make_shared<testing_support::TextServices>(db_handle, impatient, config, nullptr);
    // The client belongs to the services, so the shorter time-out takes effect only through a new
    // pipeline built on them.
    pipeline = std::make_shared<pipeline::IngestionPipeline>(db_handle, hanging_services);
    model.script(testing::fake_routes::kChat, testing::ScriptedAnswer::hanging());
    auto task = submit("A short note about compost.");
    auto claimed = claim(std::chrono::seconds(3));
    ASSERT_TRUE(claimed);
    auto processed = testing_support::run_on_strand(pipeline->process_task(*claimed));
    ASSERT_FALSE(processed);
    EXPECT_TRUE(processed.error().display().starts_with("Ingestion Processing error: OpenAI error: "))
        << processed.error().display();
    auto after = run(db().get_item<common::storage::types::IngestionTask>(task.id));
    ASSERT_TRUE(after && *after);
    // A time-out counts as an ordinary model failure: the task waits for a retry and is not given
    // up.
    EXPECT_EQ((*after)->state, common::storage::types::TaskState::Failed);
}

// The deadline counts from the last renewal, not from the start: an answer that takes more
// than two lease lengths still lands.
TEST_F(AttemptDeadline, a_healthy_attempt_outlives_several_lease_lengths) {
    // Seven seconds are more than two leases of 3 seconds, so the attempt can only succeed if its
    // lease is renewed while it waits for the model.
    model.script(testing::fake_routes::kChat,
                 testing::ScriptedAnswer::chat(R"({"knowledge_entities": [], "relationships": []})")
                     .with_delay(std::chrono::milliseconds(7000)));
    auto task = submit("A short note about compost.");
    auto claimed = claim(std::chrono::seconds(3));
    ASSERT_TRUE(claimed);
    auto processed = testing_support::run_on_strand(pipeline->process_task(*claimed));
    ASSERT_TRUE(processed) << processed.error().display();
    auto after = run(db().get_item<common::storage::types::IngestionTask>(task.id));
    ASSERT_TRUE(after && *after);
    EXPECT_EQ((*after)->state, common::storage::types::TaskState::Succeeded);
    EXPECT_EQ(count("SELECT id FROM text_content;"), 1);
}

TEST_F(AttemptDeadline, a_slow_attempt_keeps_its_lease_renewed) {
    // Taken before the claim, so that a locked_at well after it can only come from a renewal.
    auto started = common::storage::types::utc_now();
    types::IngestionTask task;
    auto processing = start_slow_attempt(task);
    // The renewal is due about 1 s after the claim and the model answers after 1.6 s; a look at
    // 1.3 s falls between the two.
    std::this_thread::sleep_for(std::chrono::milliseconds(1300));
    auto during = run(db().get_item<common::storage::types::IngestionTask>(task.id));
    ASSERT_TRUE(during && *during && (*during)->locked_at);
    // The claim itself set locked_at close to started. At least 900 ms later means that the
    // renewal has replaced that value, with 100 ms of tolerance.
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
    // Long enough for the attempt to be waiting for the model, and still before its first renewal
    // at about 1 s, which is the step that has to notice the takeover.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    // Only the worker changes. The state stays Processing, so the renewal has to compare the
    // worker's id to see that the lease is no longer its own.
    auto taken = run(db().query("UPDATE type::thing('ingestion_task', $id) SET worker_id = 'another-worker';",
                                platform::surreal::Object{{"id", task.id}}));
    ASSERT_TRUE(common::storage::types::expect_all_ok(taken));
    // In place before the renewal fails, so the abort is captured.
    platform::log::testing::CaptureSink logs("error");
    auto processed = processing.get();
    ASSERT_FALSE(processed);
    // The refused renewal is returned as it is, without the prefix that failures of the pipeline's
    // own steps get.
    EXPECT_EQ(processed.error().display(), "Validation error: Invalid task transition: Processing -> renew_lease");
    std::vector<std::string> abort_causes;
    for (const auto& event : logs.events())
        if (event.message == "ingestion pipeline aborted") abort_causes.push_back(event.field_text("error").value_or(""));
    // The list has to hold exactly one entry, so a second abort event for the cancelled model call
    // would fail the test as well.
    EXPECT_EQ(abort_causes, std::vector<std::string>{processed.error().display()})
        << "the abort names why the attempt was stopped, not the cancelled call";
    auto after = run(db().get_item<common::storage::types::IngestionTask>(task.id));
    ASSERT_TRUE(after && *after);
    // The stopped attempt may not mark the task as failed or schedule a retry, since the record
    // now belongs to the other worker.
    EXPECT_EQ((*after)->state, common::storage::types::TaskState::Processing);
    EXPECT_EQ((*after)->worker_id, "another-worker");
    EXPECT_EQ(count("SELECT id FROM text_content;"), 0);
}

}  // namespace
}  // namespace ingestion_pipeline
