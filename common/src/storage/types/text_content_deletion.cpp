#include <boost/asio/awaitable.hpp>

#include "common/storage/db.hpp"
#include "common/storage/types/file_info.hpp"
#include "common/storage/types/query_answer.hpp"
#include "common/storage/types/text_content.hpp"

namespace common::storage::types {

namespace {

// Every record derived from the content goes in one transaction: its chunks, its entities, the
// edges recorded for it and every edge touching one of its entities (none may dangle), then the
// content itself. Another user's content, like a missing one, is refused before anything goes.
constexpr std::string_view kDeleteContentRecords = R"(
BEGIN TRANSACTION;
LET $content = type::thing('text_content', $id);
IF $content.user_id != $user_id { THROW "Content not found"; };
LET $entities = (SELECT VALUE id FROM knowledge_entity WHERE source_id = $id AND user_id = $user_id);
DELETE relates_to WHERE metadata.source_id = $id AND metadata.user_id = $user_id;
DELETE relates_to WHERE in IN $entities OR out IN $entities;
DELETE knowledge_entity WHERE source_id = $id AND user_id = $user_id;
DELETE text_chunk WHERE source_id = $id AND user_id = $user_id;
DELETE $content;
COMMIT TRANSACTION;
)";

}  // namespace

asio::awaitable<Result<void>> TextContent::delete_with_dependents(const db::SurrealDbClient& db, std::string id,
                                                                  std::string user_id,
                                                                  const utils::config::AppConfig& config) {
    auto loaded = co_await db.get_item<TextContent>(id);
    if (!loaded) co_return std::unexpected(std::move(loaded.error()));
    if (!*loaded || (*loaded)->user_id != user_id) co_return std::unexpected(AppError::not_found("Content not found"));
    auto content = std::move(**loaded);

    surreal::Object params{{"id", id}, {"user_id", user_id}};
    auto answer = co_await db.query(std::string(kDeleteContentRecords), std::move(params));
    auto deleted = expect_all_ok(answer);
    if (!deleted) {
        if (deleted.error().debug().find("Content not found") != std::string::npos)
            co_return std::unexpected(AppError::not_found("Content not found"));
        co_return deleted;
    }

    // The stored files go last: a failure here leaves an unused file, never a record without one.
    if (content.file_info) {
        auto shared = co_await has_other_with_file(db, content.file_info->id, id);
        if (!shared) co_return std::unexpected(std::move(shared.error()));
        if (!*shared) {
            auto removed = co_await FileInfo::delete_by_id(content.file_info->id, user_id, db, config);
            if (!removed) co_return removed;
        }
    }
    if (content.url_info && !content.url_info->image_id.empty()) {
        auto removed = co_await FileInfo::delete_by_id(content.url_info->image_id, user_id, db, config);
        if (!removed) co_return removed;
    }
    co_return Result<void>{};
}

}  // namespace common::storage::types
