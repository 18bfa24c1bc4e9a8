// An attempt whose task goes away under it, deleted or taken over by another worker, while its
// chunks are being embedded.

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "common/storage/types/query_answer.hpp"
#include "common/storage/types/user.hpp"
#include "ingestion_pipeline/pipeline/stages.hpp"
#include "support/pipeline_fixture.hpp"

namespace ingestion_pipeline {
namespace {

using testing_support::by_id;
using testing_support::kChunksOf;
using testing_support::kEdgesOf;
using testing_support::kEntitiesOf;
using testing_support::paragraphs;
using testing_support::run_on_strand;
namespace surreal = platform::surreal;
namespace types = common::storage::types;
using namespace std::chrono_literals;

constexpr std::size_t kEntityEmbeddings = 3;  // the fake model's analysis proposes three entities
constexpr std::size_t kChunksBeforeStep = 16;  // two batches

class AttemptOwnership : public testing_support::PipelineTest {
protected:
    // Attempt A of a 40-chunk task under worker "ingestion-worker-a": its graph and two chunk
    // batches go in, then the next embedding answer (`next`) is held back for a while, which is
    // when the test steps in.
    void start_attempt(::testing::ScriptedAnswer next) {
        // Answers are used up in request order, one per embedding: 3 for the entities and 16 for
        // the chunks make 19 immediate ones. The 20th, `next`, therefore meets the 17th chunk. All
        // are queued before the attempt starts, so it cannot run past the stopping point.
        for (std::size_t i = 0; i < kEntityEmbeddings + kChunksBeforeStep; ++i)
            model.script(::testing::fake_routes::kEmbeddings,
                         ::testing::ScriptedAnswer::embeddings(
                             {::testing::fake_embedding(std::to_string(i), ::testing::FakeModelService::kDefaultDimensions)}));
        // The delay is the window in which the test must delete the task or take it over; a step
        // that came later would meet an attempt already moving again.
        model.script(::testing::fake_routes::kEmbeddings, std::move(next).with_delay(2500ms));
        task = submit(paragraphs(40));
        // The lease is far longer than the test, so A does not lose the task by real time passing;
        // a takeover needs a claim with a later clock.
        attempt_a = claim(300s, "ingestion-worker-a");
        ASSERT_TRUE(attempt_a);
        // The attempt runs on a thread of its own, leaving the test thread free to change the task
        // under it.
        processing = std::async(std::launch::async, [this] { return run_on_strand(pipeline->process_task(*attempt_a)); });
        auto deadline = std::chrono::steady_clock::now() + 60s;
        // Polls for the second batch instead of sleeping a fixed time. The count rests at 16 while
        // the 17th embedding is held back, and the assertion after the loop catches both a timeout
        // and a count that went past it.
        while (count(kChunksOf, by_id(task.id)) < static_cast<std::int64_t>(kChunksBeforeStep) &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(20ms);
        ASSERT_EQ(count(kChunksOf, by_id(task.id)), static_cast<std::int64_t>(kChunksBeforeStep));
        ASSERT_EQ(count(kEntitiesOf, by_id(task.id)), 3) << "the graph records were written";
    }

    types::IngestionTask task;
    std::optional<types::IngestionTask> attempt_a;
    // Declared last and so destroyed first: the future of std::async waits for its thread, which
    // still uses attempt_a when a test returns early.
    std::future<common::Result<void>> processing;
};

::testing::ScriptedAnswer a_vector() {
    return ::testing::ScriptedAnswer::embeddings(
        {::testing::fake_embedding("held back", ::testing::FakeModelService::kDefaultDimensions)});
}

// The job is deleted from the dashboard: the attempt's next write is refused, and the attempt
// removes what the task stored, but for the entity another content's edge joins.
TEST_F(AttemptOwnership, a_job_deleted_while_it_runs_leaves_only_what_another_content_joined) {
    start_attempt(a_vector());
    // A fatal assertion inside start_attempt only leaves that helper, so the test has to stop
    // itself.
    if (HasFatalFailure()) return;
    // Picks one of the task's three entities; the other two stay unjoined and are expected to go.
    auto answer = run(db().query("SELECT VALUE meta::id(id) FROM knowledge_entity WHERE source_id = $id LIMIT 1;",
                                 by_id(task.id)));
    auto joined = types::take_all<std::string>(answer, 0);
    ASSERT_TRUE(joined && joined->size() == 1);
    auto vector = ::testing::fake_embedding("mulch", ::testing::FakeModelService::kDefaultDimensions);
    auto mulch = types::KnowledgeEntity::make("other-content", "Mulch", "a soil cover", types::KnowledgeEntityType::Idea,
                                              std::nullopt, vector, "user-1");
    // The edge runs from Mulch to the picked entity but carries "other-content" as its source, so
    // removing the task's own records must spare both the edge and the entity it points to.
    ASSERT_TRUE(run_on_strand(pipeline::store_graph_entities(
        db(), pipeline->config(), {mulch},
        {types::KnowledgeRelationship::make(mulch.id, joined->front(), "user-1", "other-content", "RelatedTo")},
        testing_support::kSeededModel)));

    ASSERT_TRUE(run(types::User::validate_and_delete_job(task.id, "user-1", db(), {})));
    // Waits until the attempt has ended, its removal of records included, so the counts below are
    // final.
    auto processed = processing.get();
    ASSERT_FALSE(processed) << "the attempt ends without storing";
    EXPECT_TRUE(pipeline::is_refused_attempt(processed.error())) << processed.error().display();
    EXPECT_EQ(count(kChunksOf, by_id(task.id)), 0);
    EXPECT_EQ(count(kEdgesOf, by_id(task.id)), 0);
    EXPECT_EQ(count("SELECT id FROM knowledge_entity WHERE source_id = $id AND meta::id(id) = $joined;",
                    surreal::Object{{"id", task.id}, {"joined", joined->front()}}),
              1)
        << "the entity another content's edge joins stays";
    // Together with the check above, a total of 1 shows that the joined entity is the only
    // survivor of the three.
    EXPECT_EQ(count(kEntitiesOf, by_id(task.id)), 1);
    EXPECT_EQ(count(kEdgesOf, by_id("other-content")), 1) << "the other content keeps its edge";
    EXPECT_EQ(count("SELECT id FROM text_content;"), 0);
}

// The job is deleted while its retry waits for the model; the retry's lease keeper finds the task
// gone, and the records the first attempt left go with it.
TEST_F(AttemptOwnership, a_job_deleted_during_its_retry_takes_the_first_attempts_records_with_it) {
    // An empty analysis adds no entities of its own, and the delay keeps the retry waiting for the
    // model while the job is deleted.
    model.script(::testing::fake_routes::kChat, ::testing::ScriptedAnswer::chat(
                                                    R"({"knowledge_entities": [], "relationships": []})")
                                                    .with_delay(2500ms));
    task = submit("A short note about compost.");
    // Makes the task look as if one attempt had failed, so the next claim counts as attempt 2.
    ASSERT_TRUE(types::expect_all_ok(run(db().query(
        "UPDATE type::thing('ingestion_task', $id) SET state = 'Failed', attempts = 1;", by_id(task.id)))));
    auto vector = ::testing::fake_embedding("compost", ::testing::FakeModelService::kDefaultDimensions);
    auto left = types::KnowledgeEntity::make(task.id, "Compost", "rotting plants", types::KnowledgeEntityType::Idea,
                                             std::nullopt, vector, "user-1");
    // Stored without naming an attempt, unlike the write of worker B in the takeover test: these
    // stand for records already there when the retry begins.
    ASSERT_TRUE(run_on_strand(pipeline::store_graph_entities(db(), pipeline->config(), {left}, {}, testing_support::kSeededModel)));
    ASSERT_TRUE(run_on_strand(pipeline::store_chunk_batch(
        db(), pipeline->config(), {types::TextChunk::make(task.id, "A short note", vector, "user-1")},
        testing_support::kSeededModel)));

    // The short lease makes a renewal fall due while the chat answer is still held back. The error
    // expected below names renew_lease, so it is the renewal, not a later write, that ends the
    // attempt.
    auto retry = claim(3s);
    ASSERT_TRUE(retry);
    ASSERT_EQ(retry->attempts, 2u);
    processing = std::async(std::launch::async, [&] { return run_on_strand(pipeline->process_task(*retry)); });
    // The first chat request shows that the retry has reached the model. Deleting the job before
    // that could end the attempt at an earlier step than the one under test.
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (model.requests_to(::testing::fake_routes::kChat).empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(run(types::User::validate_and_delete_job(task.id, "user-1", db(), {})));
    auto processed = processing.get();
    ASSERT_FALSE(processed);
    EXPECT_EQ(processed.error().display(), "Validation error: Invalid task transition: Processing -> renew_lease");
    EXPECT_EQ(count(kChunksOf, by_id(task.id)), 0);
    EXPECT_EQ(count(kEntitiesOf, by_id(task.id)), 0);
}

// Another worker, its clock past A's lease, takes the task over while A waits for an embedding
// and writes three chunks of its own; whatever A does next is refused, so B's chunks stay and
// nothing more of A's lands.
TEST_F(AttemptOwnership, an_attempt_taken_over_mid_way_stores_and_removes_nothing_more) {
    // The two answers send A down different paths after the takeover: the error leads to its
    // failure handling, the vector to its next batch write. They are functions because
    // start_attempt consumes the answer it is given.
    const std::pair<std::string_view, std::function<::testing::ScriptedAnswer()>> cases[] = {
        {"its next embedding fails", [] { return ::testing::ScriptedAnswer::error(500, "embeddings down"); }},
        {"its next batch is ready", a_vector},
    };
    for (const auto& [next, answer] : cases) {
        SCOPED_TRACE(next);
        start_attempt(answer());
        if (HasFatalFailure()) return;
        // A's lease was taken for 300 s at an earlier moment, so a clock set 301 s ahead is past
        // its end by at least a second, without any waiting.
        auto attempt_b = claim(300s, "ingestion-worker-b", types::utc_now() + 301s);
        ASSERT_TRUE(attempt_b) << "A's lease has run out by B's clock";
        ASSERT_EQ(attempt_b->attempts, 2u);
        // The record returned here, not the claimed one, identifies B's attempt in the write
        // below.
        auto b_processing = run(attempt_b->mark_processing(db()));
        ASSERT_TRUE(b_processing) << b_processing.error().display();
        std::vector<types::TextChunk> b_chunks;
        for (int i = 0; i < 3; ++i)
            b_chunks.push_back(types::TextChunk::make(
                task.id, "B's chunk " + std::to_string(i),
                ::testing::fake_embedding("b" + std::to_string(i), ::testing::FakeModelService::kDefaultDimensions),
                "user-1"));
        // Written while A is still held back, so that A finds both a new owner and that owner's
        // chunks when it goes on.
        auto b_wrote = run_on_strand(
            pipeline::store_chunk_batch(db(), pipeline->config(), b_chunks, testing_support::kSeededModel,
                                        pipeline::TaskAttempt::of(*b_processing)));
        ASSERT_TRUE(b_wrote) << b_wrote.error().display();

        auto processed = processing.get();
        ASSERT_FALSE(processed);
        EXPECT_TRUE(pipeline::is_refused_attempt(processed.error())) << processed.error().display();
        EXPECT_EQ(count("SELECT id FROM text_chunk WHERE source_id = $id AND string::starts_with(chunk, $marker);",
                        surreal::Object{{"id", task.id}, {"marker", "B's chunk"}}),
                  3)
            << "B's chunks stay";
        // 16 chunks of A's from before the takeover and 3 of B's make 19; a further batch from A
        // would raise the total, and a cleanup by A would lower it.
        EXPECT_EQ(count(kChunksOf, by_id(task.id)), static_cast<std::int64_t>(kChunksBeforeStep) + 3)
            << "no chunk of A's after the takeover";
        // Unlike after a deletion, the refused attempt must leave the records alone, even those it
        // wrote itself.
        EXPECT_EQ(count(kEntitiesOf, by_id(task.id)), 3) << "A removes nothing: the task is B's";
        EXPECT_EQ(count("SELECT id FROM text_content;"), 0);
        // Read back from the database, because a failure recorded by A would show in the stored
        // state, worker or message and not in the copies held here.
        auto after = run(db().get_item<types::IngestionTask>(task.id));
        ASSERT_TRUE(after && *after);
        EXPECT_EQ((*after)->state, types::TaskState::Processing);
        EXPECT_EQ((*after)->worker_id, "ingestion-worker-b");
        EXPECT_FALSE((*after)->error_message) << "A recorded no failure on B's task";
        // The next case starts from an empty queue.
        ASSERT_TRUE(types::expect_all_ok(run(db().query(
            "DELETE ingestion_task; DELETE text_chunk; DELETE knowledge_entity; DELETE relates_to;"))));
    }
}

}  // namespace
}  // namespace ingestion_pipeline
