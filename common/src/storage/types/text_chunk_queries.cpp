/*
 * Bulk operations on stored text chunks: deletion runs one statement here, while re-embedding is
 * handed to stage_embeddings with the chunk table as its target.
 */
#include <boost/asio/awaitable.hpp>

#include "common/storage/db.hpp"
#include "common/storage/types/query_answer.hpp"
#include "common/storage/types/text_chunk.hpp"

namespace common::storage::types {

namespace {

constexpr std::string_view kDeleteChunksOfSource =
    "DELETE type::table($table) WHERE source_id = $source_id AND user_id = $user_id;";

}  // namespace

// Both conditions must hold, so chunks of the same source that carry another user's id stay. A
// source without chunks matches no row, which is no error, so the call can be repeated.
asio::awaitable<Result<void>> TextChunk::delete_by_source_id(const db::SurrealDbClient& db, std::string source_id,
                                                             std::string user_id) {
    surreal::Object params{
        {"table", table_name}, {"source_id", std::move(source_id)}, {"user_id", std::move(user_id)}};
    auto answer = co_await db.query(kDeleteChunksOfSource, std::move(params));
    co_return expect_ok(answer, 0);
}

asio::awaitable<Result<void>> TextChunk::update_all_embeddings(const db::SurrealDbClient& db,
                                                               const platform::openai::Client& ai,
                                                               std::string new_model, std::uint32_t new_dimensions,
                                                               ReembeddingOptions options) {
    // db and ai are passed on by reference, so the caller must keep both alive until the awaited
    // work ends.
    co_return co_await stage_embeddings(db, ai, ReembeddingTable::Chunks, std::move(new_model), new_dimensions, options);
}

}  // namespace common::storage::types
