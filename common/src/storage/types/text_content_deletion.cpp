// Deleting a text content with everything ingestion derived from it.

#include <boost/asio/awaitable.hpp>

#include "common/storage/db.hpp"
#include "common/storage/types/file_info.hpp"
#include "common/storage/types/knowledge_entity.hpp"
#include "common/storage/types/knowledge_relationship.hpp"
#include "common/storage/types/text_chunk.hpp"
#include "common/storage/types/text_content.hpp"

namespace common::storage::types {

asio::awaitable<Result<void>> TextContent::delete_with_derived(const db::SurrealDbClient& db,
                                                               const utils::config::AppConfig& config, std::string id,
                                                               std::string user_id) {
    auto loaded = co_await db.get_item<TextContent>(id);
    if (!loaded) co_return std::unexpected(std::move(loaded.error()));
    if (!*loaded) co_return std::unexpected(AppError::not_found("Item was not found"));
    auto content = std::move(**loaded);
    if (content.user_id != user_id) co_return std::unexpected(AppError::auth("You are not the owner of that content"));

    // The content record goes last: until it is gone, a repeat after any failed step finds it
    // again and finishes the rest (each step is a no-op once done).
    if (auto done = co_await TextChunk::delete_by_source_id(db, id, user_id); !done) co_return done;
    if (auto done = co_await KnowledgeEntity::delete_by_source_id(db, id, user_id); !done) co_return done;
    if (auto done = co_await KnowledgeRelationship::delete_relationships_by_source_id(db, id, user_id); !done)
        co_return done;
    if (content.file_info)
        if (auto done = co_await FileInfo::delete_unless_needed(content.file_info->id, id, user_id, db, config); !done)
            co_return done;
    if (content.url_info)
        if (auto done = co_await FileInfo::delete_unless_needed(content.url_info->image_id, id, user_id, db, config);
            !done)
            co_return done;
    auto deleted = co_await db.delete_item<TextContent>(id);
    if (!deleted) co_return std::unexpected(std::move(deleted.error()));
    co_return Result<void>{};
}

}  // namespace common::storage::types
