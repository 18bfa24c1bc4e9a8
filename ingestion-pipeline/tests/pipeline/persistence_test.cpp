#include <gtest/gtest.h>

#include "ingestion_pipeline/pipeline/stages.hpp"
#include "platform/log/testing.hpp"
#include "support/pipeline_fixture.hpp"

namespace ingestion_pipeline {
namespace {

using testing_support::PipelineTest;
using testing_support::run_on_strand;
namespace log = platform::log;
namespace asio = boost::asio;
namespace types = common::storage::types;

// Twenty ready chunks, so no model request is involved.
class TwentyChunks : public testing_support::TextServices {
public:
    using TextServices::TextServices;
    asio::awaitable<common::Result<std::vector<types::TextChunk>>> build_text_chunks(const types::TextContent& content,
                                                                                    std::size_t,
                                                                                    std::size_t) const override {
        std::vector<types::TextChunk> chunks;
        for (int i = 0; i < 20; ++i)
            chunks.push_back(types::TextChunk::make(content.id, "chunk " + std::to_string(i),
                                                    testing::fake_embedding(std::to_string(i), 1536), content.user_id));
        co_return chunks;
    }
};

class Persistence : public PipelineTest {};

TEST_F(Persistence, twenty_chunks_are_written_in_batches_after_their_events) {
    common::utils::config::AppConfig config;
    TwentyChunks chunker(db_handle, openai, config, nullptr);
    auto content = types::TextContent::make("text", std::nullopt, "c", std::nullopt, std::nullopt, "u");
    auto task = submit("text");
    log::testing::CaptureSink logs("debug");
    auto written = run_on_strand(pipeline::store_text_chunks(db(), chunker, task.id, content, pipeline->config()));
    ASSERT_TRUE(written) << written.error().display();
    EXPECT_EQ(*written, 20u);
    EXPECT_EQ(logs.count(log::Level::Debug, "ingestion_pipeline::pipeline::stages", "chunk persisted"), 20u);
    EXPECT_EQ(count("SELECT id FROM text_chunk WHERE source_id = $id;", {{"id", content.id}}), 20);
}

TEST_F(Persistence, a_failed_statement_fails_the_batch_and_writes_nothing) {
    std::vector<types::TextChunk> batch = {
        types::TextChunk::make("s", "one", testing::fake_embedding("1", 1536), "u"),
        types::TextChunk::make("s", "two", testing::fake_embedding("2", 1536), "u")};
    ASSERT_TRUE(run_on_strand(pipeline::store_chunk_batch(db(), pipeline->config(), {batch[0]})));
    auto again = run_on_strand(pipeline::store_chunk_batch(db(), pipeline->config(), batch));
    ASSERT_FALSE(again) << "the first chunk exists already";
    EXPECT_EQ(again.error().kind(), common::AppError::Kind::Database);
    EXPECT_EQ(count("SELECT id FROM text_chunk;"), 1) << "the transaction wrote nothing";
}

TEST_F(Persistence, an_empty_graph_is_still_one_successful_transaction) {
    auto written = run_on_strand(pipeline::store_graph_entities(db(), pipeline->config(), {}, {}));
    EXPECT_TRUE(written) << written.error().display();
}

TEST_F(Persistence, an_edge_to_an_entity_that_is_gone_is_not_written) {
    auto entity = types::KnowledgeEntity::make("s", "A", "d", types::KnowledgeEntityType::Idea, std::nullopt,
                                               testing::fake_embedding("a", 1536), "u");
    auto edge = types::KnowledgeRelationship::make(entity.id, "0f0e0d0c-0b0a-4909-8807-060504030201", "u", "s", "t");
    auto written = run_on_strand(pipeline::store_graph_entities(db(), pipeline->config(), {entity}, {edge}));
    ASSERT_TRUE(written) << written.error().display();
    EXPECT_EQ(count("SELECT id FROM knowledge_entity;"), 1);
    EXPECT_EQ(count("SELECT id FROM relates_to;"), 0);
}

TEST(IsRetryableConflict, holds_only_for_the_commit_conflict) {
    using common::AppError;
    const std::pair<AppError, bool> cases[] = {
        {AppError(platform::surreal::Error::server(
             -32000, "There was a problem: Failed to commit transaction due to a read or write conflict. retry")),
         true},
        {AppError(platform::surreal::Error::server(-32000, "Database record `x:1` already exists")), false},
        {AppError(platform::surreal::Error::connection("connection reset")), false},
        {AppError::processing("Failed to commit transaction due to a read or write conflict"), false},
    };
    for (const auto& [error, retryable] : cases) {
        SCOPED_TRACE(error.display());
        EXPECT_EQ(pipeline::is_retryable_conflict(error), retryable);
    }
}

}  // namespace
}  // namespace ingestion_pipeline
