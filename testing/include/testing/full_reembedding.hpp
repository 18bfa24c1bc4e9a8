#pragma once
// A whole re-embedding as a run makes it: the change requested (the test holds its lease), both
// tables staged, then the switch. A failed step drops the change again, as a run does.

#include "common/storage/types/knowledge_entity.hpp"
#include "common/storage/types/reembedding.hpp"
#include "common/storage/types/reembedding_lease.hpp"
#include "common/storage/types/text_chunk.hpp"

namespace common::storage::types {

inline asio::awaitable<Result<void>> full_reembedding(const db::SurrealDbClient& db, const platform::openai::Client& ai,
                                                      std::string model, std::uint32_t dimensions,
                                                      ReembeddingOptions options) {
    const std::string holder = "test";
    auto requested = co_await ReembeddingLease::request(db, model, dimensions, holder);
    if (!requested) co_return std::unexpected(std::move(requested.error()));
    auto done = co_await TextChunk::update_all_embeddings(db, ai, model, dimensions, options);
    if (done) done = co_await KnowledgeEntity::update_all_embeddings(db, ai, model, dimensions, options);
    if (done) {
        auto switched = co_await switch_embeddings(db, ai, model, dimensions, holder, options);
        if (switched && *switched == SwitchOutcome::Switched) co_return Result<void>{};
        done = switched ? Result<void>(std::unexpected(AppError::internal("lease lost")))
                        : Result<void>(std::unexpected(std::move(switched.error())));
    }
    (void)co_await ReembeddingLease::abandon(db, holder);
    co_return done;
}

}  // namespace common::storage::types
