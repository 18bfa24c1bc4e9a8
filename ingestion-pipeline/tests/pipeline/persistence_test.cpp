/*
 * Stores chunks, entities and edges through the pipeline's storage functions against a test
 * database, and checks what is left after success, refusal and failure. Tests of whole texts
 * submit and claim a task first, because store_text_chunks writes on behalf of a task attempt; the
 * batch and graph functions are called directly. TwentyChunks supplies ready vectors, while
 * SlowChunking delays the fake model and runs a watcher beside the store, so that a test can
 * observe or disturb it between batches. The last test classifies errors without a database.
 */
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <functional>

#include "ingestion_pipeline/pipeline/stages.hpp"
#include "platform/log/testing.hpp"
#include "support/pipeline_fixture.hpp"

namespace ingestion_pipeline {
namespace {

using testing_support::paragraphs;

using testing_support::PipelineTest;
using testing_support::run_on_strand;
namespace log = platform::log;
namespace asio = boost::asio;
namespace types = common::storage::types;

// Twenty ready chunks, so no model request is involved.
class TwentyChunks : public testing_support::TextServices {
public:
    using TextServices::TextServices;
    // Ignores both size limits and the text itself: the result is twenty chunks whatever the
    // content. The model name is returned with the vectors because the batch write takes one as
    // well.
    asio::awaitable<common::Result<pipeline::EmbeddedChunks>> build_text_chunks(const types::TextContent& content,
                                                                               std::size_t,
                                                                               std::size_t) const override {
        std::vector<types::TextChunk> chunks;
        for (int i = 0; i < 20; ++i)
            chunks.push_back(types::TextChunk::make(content.id, "chunk " + std::to_string(i),
                                                    testing::fake_embedding(std::to_string(i), 1536), content.user_id));
        co_return pipeline::EmbeddedChunks{std::move(chunks), testing_support::kSeededModel};
    }
    // The form that builds every chunk first, so the ones above are written.
    asio::awaitable<common::Result<std::uint64_t>> write_text_chunks(const types::TextContent& content,
                                                                    std::size_t min_chars, std::size_t max_chars,
                                                                    std::size_t batch_size,
                                                                    const pipeline::ChunkBatchWriter& write) const override {
        // The qualified call skips the override inherited from TextServices and runs the base
        // class's version, which reaches build_text_chunks above through virtual dispatch.
        return PipelineServices::write_text_chunks(content, min_chars, max_chars, batch_size, write);
    }
};

// Adds nothing to the fixture; it names the suite and is the base of SlowChunking.
class Persistence : public PipelineTest {};

TEST_F(Persistence, twenty_chunks_are_written_in_batches_after_their_events) {
    common::utils::config::AppConfig config;
    TwentyChunks chunker(db_handle, openai, config, nullptr);
    // The content is made apart from the claimed task and has an id of its own, so the chunks are
    // counted by content.id and not by the task's id.
    auto content = types::TextContent::make("text", std::nullopt, "c", std::nullopt, std::nullopt, "u");
    submit("text");
    auto task = claim();
    ASSERT_TRUE(task);
    // The sink has to exist before the store runs, and at debug level, since the event for each
    // chunk is logged at debug.
    log::testing::CaptureSink logs("debug");
    auto written = run_on_strand(
        pipeline::store_text_chunks(db(), chunker, pipeline::TaskAttempt::of(*task), content, pipeline->config()));
    ASSERT_TRUE(written) << written.error().display();
    EXPECT_EQ(*written, 20u);
    EXPECT_EQ(logs.count(log::Level::Debug, "ingestion_pipeline::pipeline::stages", "chunk persisted"), 20u);
    EXPECT_EQ(count("SELECT id FROM text_chunk WHERE source_id = $id;", {{"id", content.id}}), 20);
}

TEST_F(Persistence, a_failed_statement_fails_the_batch_and_writes_nothing) {
    std::vector<types::TextChunk> batch = {
        types::TextChunk::make("s", "one", testing::fake_embedding("1", 1536), "u"),
        types::TextChunk::make("s", "two", testing::fake_embedding("2", 1536), "u")};
    // Stores the first chunk alone. The same object, with the same id, is part of the batch below
    // and makes that write collide.
    ASSERT_TRUE(run_on_strand(pipeline::store_chunk_batch(db(), pipeline->config(), {batch[0]}, testing_support::kSeededModel)));
    // One chunk of this batch is a duplicate and one is new. A count of 2 afterwards would mean
    // that the new one had been written although the batch failed; 1 means that both were rolled
    // back.
    auto again = run_on_strand(pipeline::store_chunk_batch(db(), pipeline->config(), batch, testing_support::kSeededModel));
    ASSERT_FALSE(again) << "the first chunk exists already";
    EXPECT_EQ(again.error().kind(), common::AppError::Kind::Database);
    EXPECT_EQ(count("SELECT id FROM text_chunk;"), 1) << "the transaction wrote nothing";
}

TEST_F(Persistence, an_empty_graph_is_still_one_successful_transaction) {
    // A model may find neither entities nor edges in a text, so a write with nothing in it has to
    // count as success.
    auto written = run_on_strand(pipeline::store_graph_entities(db(), pipeline->config(), {}, {}, {}));
    EXPECT_TRUE(written) << written.error().display();
}

TEST_F(Persistence, an_edge_to_an_entity_that_is_gone_is_not_written) {
    auto entity = types::KnowledgeEntity::make("s", "A", "d", types::KnowledgeEntityType::Idea, std::nullopt,
                                               testing::fake_embedding("a", 1536), "u");
    // The target id belongs to no stored entity. The write is expected to leave out this edge
    // alone: the call succeeds, the entity stays and no edge points at nothing.
    auto edge = types::KnowledgeRelationship::make(entity.id, "0f0e0d0c-0b0a-4909-8807-060504030201", "u", "s", "t");
    auto written = run_on_strand(pipeline::store_graph_entities(db(), pipeline->config(), {entity}, {edge},
                                                                testing_support::kSeededModel));
    ASSERT_TRUE(written) << written.error().display();
    EXPECT_EQ(count("SELECT id FROM knowledge_entity;"), 1);
    EXPECT_EQ(count("SELECT id FROM relates_to;"), 0);
}

// The chunks of a long text against a model at real speed: one batch's engine time is then about
// the next batch's embedding time.
class SlowChunking : public Persistence {
protected:
    // One paragraph gives one chunk, and one chunk takes one embedding request, so this number is
    // the text's length, the expected chunk count and the number of requests of a full run.
    static constexpr int kChunks = 48;

    void SetUp() override {
        Persistence::SetUp();
        // Taken one after another, 48 requests of 40 ms last about 1.9 s, which gives a watcher
        // that looks every 20 ms many chances to see a state between two batches.
        model.slow_down(::testing::fake_routes::kEmbeddings, std::chrono::milliseconds(40));
    }

    // Stores the chunks while `look` is shown, every 20 ms, how many are stored and how many
    // embeddings were asked for so far; once it answers true, the task is deleted (its job
    // cancelled), as the web pages do it.
    common::Result<std::uint64_t> store_watched(const types::IngestionTask& task, const types::TextContent& content,
                                                std::function<bool(std::int64_t stored, std::size_t asked)> look) {
        // Shared by the two coroutines below. A plain bool is enough as long as both run on the
        // one strand they are started on.
        bool done = false;
        auto store = [&]() -> asio::awaitable<common::Result<std::uint64_t>> {
            auto written = co_await pipeline::store_text_chunks(db(), *services, pipeline::TaskAttempt::of(task), content,
                                                                pipeline->config());
            // Set whether the store succeeded or not; the watcher has no other way to end, and the
            // combined wait below would hang without it.
            done = true;
            co_return written;
        };
        // Looks once before its first wait, then after each pause. It may take one more look after
        // the store has finished, since done is tested only at the top of the loop.
        auto watch = [&]() -> asio::awaitable<void> {
            asio::steady_timer timer(co_await asio::this_coro::executor);
            while (!done) {
                platform::surreal::Object params{{"id", content.id}};
                auto rows = co_await db().query("SELECT VALUE id FROM text_chunk WHERE source_id = $id;", params);
                auto listed = types::statement_value(rows, 0);
                // A failed query or an answer that is no array becomes -1, which the callbacks'
                // tests for a positive count pass over.
                std::int64_t stored = listed && (*listed)->as_array() ? static_cast<std::int64_t>((*listed)->as_array()->size()) : -1;
                // The task is deleted each time look answers true, so a callback that wants one
                // deletion has to remember that it has asked for it.
                if (look(stored, model.requests_to(::testing::fake_routes::kEmbeddings).size())) {
                    platform::surreal::Object id{{"id", task.id}};
                    auto deleted = co_await db().query("DELETE type::thing('ingestion_task', $id);", id);
                    EXPECT_TRUE(types::expect_all_ok(deleted));
                }
                timer.expires_after(std::chrono::milliseconds(20));
                co_await timer.async_wait(asio::use_awaitable);
            }
        };
        // A coroutine lambda reads its captures from the closure object, not from its own frame.
        // store and watch are named locals, and this temporary lives until run_on_strand returns,
        // so the references stay valid while the coroutines are suspended.
        return run_on_strand([&]() -> asio::awaitable<common::Result<std::uint64_t>> {
            using namespace asio::experimental::awaitable_operators;
            // The && waits for both coroutines. Since watch yields nothing, the combined result is
            // the store's alone; an exception in one of them cancels the other.
            co_return co_await (store() && watch());
        }());
    }
};

TEST_F(SlowChunking, the_first_batches_are_stored_while_later_chunks_are_still_embedded) {
    submit("text");
    auto task = claim();
    ASSERT_TRUE(task);
    auto content = types::TextContent::make(paragraphs(kChunks), std::nullopt, "c", std::nullopt, std::nullopt, "u");
    int stored_while_embedding = 0;
    auto written = store_watched(*task, content, [&](std::int64_t stored, std::size_t asked) {
        // Counts the looks that saw overlap: with 10 chunks stored and 20 requests sent it counts,
        // with 48 sent it no longer does. A pipeline that embedded everything first would leave it
        // at 0.
        if (stored > 0 && asked < static_cast<std::size_t>(kChunks)) ++stored_while_embedding;
        // The task is never deleted in this test; the callback only observes.
        return false;
    });
    ASSERT_TRUE(written) << written.error().display();
    EXPECT_EQ(*written, static_cast<std::uint64_t>(kChunks));
    EXPECT_GT(stored_while_embedding, 0) << "no chunk was stored before the last embedding request";
    EXPECT_EQ(count("SELECT id FROM text_chunk WHERE source_id = $id;", {{"id", content.id}}), kChunks);
}

TEST_F(SlowChunking, a_batch_that_cannot_be_stored_ends_the_embeddings) {
    submit("text");
    auto task = claim();
    ASSERT_TRUE(task);
    auto content = types::TextContent::make(paragraphs(kChunks), std::nullopt, "c", std::nullopt, std::nullopt, "u");
    std::int64_t stored_before = -1;
    auto written = store_watched(*task, content, [&](std::int64_t stored, std::size_t) {
        // Makes the deletion happen once. With 0 stored it waits; at a first count of, say, 10 it
        // remembers 10 and answers true; from then on stored_before is no longer negative and it
        // answers false.
        if (stored <= 0 || stored_before >= 0) return false;
        // Its later batches are refused inside their transactions.
        stored_before = stored;
        return true;
    });
    ASSERT_FALSE(written);
    EXPECT_NE(written.error().display().find("no longer exists"), std::string::npos) << written.error().display();
    // A store that kept embedding after the refusal would reach all 48 requests.
    EXPECT_LT(model.requests_to(::testing::fake_routes::kEmbeddings).size(), static_cast<std::size_t>(kChunks))
        << "embeddings went on after a batch was refused";
    // At least, not exactly: a further batch may commit between the watcher's count and its
    // deletion of the task.
    EXPECT_GE(count("SELECT id FROM text_chunk WHERE source_id = $id;", {{"id", content.id}}), stored_before)
        << "the batches stored before stay";
}

TEST_F(Persistence, an_embedding_that_fails_after_stored_batches_leaves_no_chunk) {
    // The scripted answers are used up in order, so requests 1 to 20 succeed and the 21st gets the
    // error. The text has 40 paragraphs, so the failure falls in the middle of it.
    for (int i = 0; i < 20; ++i)
        model.script(::testing::fake_routes::kEmbeddings,
                     ::testing::ScriptedAnswer::embeddings({testing::fake_embedding(std::to_string(i), 1536)}));
    model.script(::testing::fake_routes::kEmbeddings, ::testing::ScriptedAnswer::error(400, "input too long"));
    submit("text");
    auto task = claim();
    ASSERT_TRUE(task);
    auto content = types::TextContent::make(paragraphs(40), std::nullopt, "c", std::nullopt, std::nullopt, "u");
    auto written = run_on_strand(
        pipeline::store_text_chunks(db(), *services, pipeline::TaskAttempt::of(*task), content, pipeline->config()));
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().kind(), common::AppError::Kind::OpenAI) << written.error().display();
    // Twenty good answers and the refused one make 21. A repeat of the refused request, or a
    // request for a later chunk, would raise the number.
    EXPECT_EQ(model.requests_to(::testing::fake_routes::kEmbeddings).size(), 21u) << "no request after the failure";
    // Unlike a batch refused because its task was deleted, a failed embedding has the batches
    // stored before it removed again.
    EXPECT_EQ(count("SELECT id FROM text_chunk WHERE source_id = $id;", {{"id", content.id}}), 0);
}

TEST(IsRetryableConflict, holds_only_for_the_commit_conflict) {
    using common::AppError;
    // Kind and wording both count. The second case is a server error with other words; the last
    // has the conflict's words but is a processing error, so a match on the text alone would
    // wrongly accept it.
    const std::pair<AppError, bool> cases[] = {
        {AppError(platform::surreal::Error::server(
             -32000, "There was a problem: Failed to commit transaction due to a read or write conflict. retry")),
         true},
        {AppError(platform::surreal::Error::server(-32000, "Database record `x:1` already exists")), false},
        {AppError(platform::surreal::Error::connection("connection reset")), false},
        {AppError::processing("Failed to commit transaction due to a read or write conflict"), false},
    };
    for (const auto& [error, retryable] : cases) {
        // Names the case in a failure message, since the loop checks all of them on one line.
        SCOPED_TRACE(error.display());
        EXPECT_EQ(pipeline::is_retryable_conflict(error), retryable);
    }
}

}  // namespace
}  // namespace ingestion_pipeline
