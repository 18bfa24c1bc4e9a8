// Removing a stored file once no content and no unfinished task needs it any more.

#include <boost/asio/awaitable.hpp>

#include "common/storage/db.hpp"
#include "common/storage/types/file_info.hpp"
#include "common/storage/types/ingestion_task.hpp"
#include "common/storage/types/query_answer.hpp"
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

// Asks both questions in a single statement and returns its boolean. The content given by
// exclude_id does not count as a user of the file, so the content being dealt with cannot keep its
// own file alive.
asio::awaitable<Result<bool>> file_still_needed(const db::SurrealDbClient& db, std::string file_id,
                                                std::string exclude_id, std::string user_id) {
    surreal::Array active;
    // These states still have the file ahead of them whatever their attempts; a failed task is
    // bound separately because it counts only while it has attempts left.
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
    // Any answer other than a boolean is reported as a decoding error rather than read as "not
    // needed", which would lead to a deletion.
    if (!needed) co_return std::unexpected(AppError(surreal::Error::decode(invalid_type(**value, "a boolean"))));
    co_return *needed;
}

}  // namespace

// Deletes only after the check has clearly said that nothing else needs the file. Finding it still
// needed is a success, not an error, so callers cannot tell from the result whether the file was
// removed.
asio::awaitable<Result<void>> FileInfo::delete_unless_needed(std::string id, std::string exclude_content_id,
                                                             std::string user_id, const db::SurrealDbClient& db,
                                                             const utils::config::AppConfig& config) {
    // An empty id means there is no file to remove.
    if (id.empty()) co_return Result<void>{};
    // The id and user_id are copied here because delete_by_id takes them below.
    auto needed = co_await file_still_needed(db, id, std::move(exclude_content_id), user_id);
    // When the check itself fails, the file is left in place.
    if (!needed) co_return std::unexpected(std::move(needed.error()));
    if (*needed) co_return Result<void>{};
    co_return co_await delete_by_id(std::move(id), std::move(user_id), db, config);
}

}  // namespace common::storage::types
