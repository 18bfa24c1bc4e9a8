// Deleting a text content with everything ingestion derived from it.

#include <boost/asio/awaitable.hpp>

#include "common/storage/db.hpp"
#include "common/storage/types/file_info.hpp"
#include "common/storage/types/ingestion_task.hpp"
#include "common/storage/types/knowledge_entity.hpp"
#include "common/storage/types/knowledge_relationship.hpp"
#include "common/storage/types/query_answer.hpp"
#include "common/storage/types/text_chunk.hpp"
#include "common/storage/types/text_content.hpp"

namespace common::storage::types {

namespace {

// A stored file is still needed by another content that shows it (as its upload or as its page
// screenshot) or by a task of the user that has yet to read it.
constexpr std::string_view kFileStillNeeded =
    "RETURN count((SELECT VALUE id FROM type::table($content_table) WHERE (file_info.id = $file_id OR "
    "url_info.image_id = $file_id) AND id != type::thing($content_table, $exclude_id) LIMIT 1)) > 0 "
    "OR count((SELECT VALUE id FROM type::table($task_table) WHERE user_id = $user_id AND "
    "content.File.file_info.id = $file_id AND (state IN $active_states OR (state = $failed_state AND "
    "attempts < max_attempts)) LIMIT 1)) > 0;";

asio::awaitable<Result<bool>> file_still_needed(const db::SurrealDbClient& db, std::string file_id,
                                                std::string exclude_id, std::string user_id) {
    surreal::Array active;
    for (auto state : {TaskState::Pending, TaskState::Reserved, TaskState::Processing})
        active.emplace_back(std::string(as_str(state)));
    surreal::Object params{{"content_table", TextContent::table_name},
                           {"task_table", IngestionTask::table_name},
                           {"file_id", std::move(file_id)},
                           {"exclude_id", std::move(exclude_id)},
                           {"user_id", std::move(user_id)},
                           {"active_states", std::move(active)},
                           {"failed_state", std::string(as_str(TaskState::Failed))}};
    auto answer = co_await db.query(std::string(kFileStillNeeded), std::move(params));
    auto value = statement_value(answer, 0);
    if (!value) co_return std::unexpected(std::move(value.error()));
    auto needed = (*value)->as_bool();
    if (!needed) co_return std::unexpected(AppError(surreal::Error::decode(invalid_type(**value, "a boolean"))));
    co_return *needed;
}

asio::awaitable<Result<void>> delete_file_unless_needed(const db::SurrealDbClient& db,
                                                        const utils::config::AppConfig& config, std::string file_id,
                                                        const std::string& content_id, const std::string& user_id) {
    if (file_id.empty()) co_return Result<void>{};
    auto needed = co_await file_still_needed(db, file_id, content_id, user_id);
    if (!needed) co_return std::unexpected(std::move(needed.error()));
    if (*needed) co_return Result<void>{};
    co_return co_await FileInfo::delete_by_id(std::move(file_id), user_id, db, config);
}

}  // namespace

asio::awaitable<Result<void>> TextContent::delete_with_derived(const db::SurrealDbClient& db,
                                                               const utils::config::AppConfig& config, std::string id,
                                                               std::string user_id) {
    auto loaded = co_await db.get_item<TextContent>(id);
    if (!loaded) co_return std::unexpected(std::move(loaded.error()));
    if (!*loaded) co_return std::unexpected(AppError::not_found("Item was not found"));
    auto content = std::move(**loaded);
    if (content.user_id != user_id) co_return std::unexpected(AppError::auth("You are not the owner of that content"));

    if (auto done = co_await TextChunk::delete_by_source_id(db, id, user_id); !done) co_return done;
    if (auto done = co_await KnowledgeEntity::delete_by_source_id(db, id, user_id); !done) co_return done;
    if (auto done = co_await KnowledgeRelationship::delete_relationships_by_source_id(db, id, user_id); !done)
        co_return done;
    auto deleted = co_await db.delete_item<TextContent>(id);
    if (!deleted) co_return std::unexpected(std::move(deleted.error()));

    // Files last: a failure before this point leaves the content whole enough to be deleted again.
    if (content.file_info)
        if (auto done = co_await delete_file_unless_needed(db, config, content.file_info->id, id, user_id); !done)
            co_return done;
    if (content.url_info)
        if (auto done = co_await delete_file_unless_needed(db, config, content.url_info->image_id, id, user_id); !done)
            co_return done;
    co_return Result<void>{};
}

}  // namespace common::storage::types
