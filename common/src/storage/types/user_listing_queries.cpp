// The user's records for the pages, and the owner checks of one record. Each listing is one
// fixed statement with the table, the user and its own arguments bound.

#include <algorithm>

#include "common/storage/db.hpp"
#include "common/storage/types/field_names.hpp"
#include "common/storage/types/file_info.hpp"
#include "common/storage/types/owned_record.hpp"
#include "common/storage/types/query_answer.hpp"
#include "common/storage/types/source_release.hpp"
#include "common/storage/types/user.hpp"
#include "owner_params.hpp"

namespace common::storage::types {

namespace {

constexpr std::string_view kConversations =
    "SELECT * FROM type::table($table_name) WHERE user_id = $user_id\n"
    "ORDER BY created_at DESC";
// Sorting the user's contents by time would read every one of them. The (user_id, created_at)
// index holds them oldest first, and skipping entries of an index reads no record: the statement
// starts near the end of the user's entries, counted as $total, and sorts only those. The slack
// keeps the newest five in the rows read while contents are deleted between the count and the
// read; contents added meanwhile land after the start and are read too.
constexpr std::string_view kCountTextContents =
    "LET $total = (SELECT count() AS count FROM type::table($table_name) WHERE user_id = $user_id GROUP ALL)[0].count ?? 0;\n";
constexpr std::string_view kLatestTextContents =
    "SELECT * FROM (SELECT * FROM type::table($table_name) WITH INDEX text_content_user_created_at_idx\n"
    "               WHERE user_id = $user_id START math::max([$total - 5 - 20, 0]))\n"
    "ORDER BY created_at DESC LIMIT 5";
const std::string& counted_latest_text_contents() {
    static const std::string text = std::string(kCountTextContents) + std::string(kLatestTextContents);
    return text;
}
constexpr std::string_view kTextContents =
    "SELECT * FROM type::table($table_name) WHERE user_id = $user_id ORDER BY created_at DESC";
constexpr std::string_view kTextContentsByCategory =
    "SELECT * FROM type::table($table_name) WHERE user_id = $user_id AND category = $category ORDER BY created_at DESC";
// The vectors stay in the database: a page of entities would otherwise carry 6 kB per row, and
// the fields are named, since the engine decodes an omitted vector all the same.
std::string entity_listing(std::string_view condition) {
    return "SELECT " + field_names_without<KnowledgeEntity>("embedding") + " FROM type::table($table) WHERE " +
           std::string(condition);
}
const std::string& entities_statement() {
    static const std::string text = entity_listing("user_id = $user_id");
    return text;
}
const std::string& entities_by_type_statement() {
    static const std::string text = entity_listing("user_id = $user_id AND entity_type = $entity_type");
    return text;
}
const std::string& entities_of_sources_statement() {
    static const std::string text = entity_listing("user_id = $user_id AND source_id IN $source_ids");
    return text;
}
constexpr std::string_view kRelationships = "SELECT * FROM type::table($table) WHERE metadata.user_id = $user_id";
constexpr std::string_view kAllTasks =
    "SELECT * FROM type::table($table)\n"
    "WHERE user_id = $user_id\n"
    "ORDER BY created_at DESC";
// The engine's planner uses no index for a condition holding OR and would read every task of
// every user, finished ones included: the statement narrows by the (user_id, state) index, and
// the failed tasks without attempts left are dropped after it. The engine's sort of the rows
// costs a third of the statement, so they are put in order here.
constexpr std::string_view kUnfinishedTasks =
    "SELECT * FROM type::table($table)\n"
    "WHERE user_id = $user_id\n"
    "AND state IN $unfinished_states";

constexpr std::string_view kNotAuthorizedToDeleteJob = "Not authorized to delete this job";
// Between attempts nobody else comes to remove what the last one stored. In one transaction with
// the task's deletion, a running attempt's write either lands before it and goes with it, or
// comes after and is refused for want of its task.
constexpr std::string_view kDeleteJob =
    "BEGIN TRANSACTION;\n"
    "DELETE type::thing('ingestion_task', $source_id);\n"
    "IF !record::exists(type::thing('text_content', $source_id)) {\n" VELKA_RELEASE_SOURCE_RECORDS "};\n"
    "COMMIT TRANSACTION;";

template <class T>
asio::awaitable<Result<std::vector<T>>> list(const db::SurrealDbClient& db, std::string_view text,
                                             surreal::Object params) {
    auto answer = co_await db.query(std::string(text), std::move(params));
    co_return take_all<T>(answer, 0);
}

}  // namespace

asio::awaitable<Result<std::vector<Conversation>>> User::get_user_conversations(std::string user_id,
                                                                                const db::SurrealDbClient& db) {
    auto params = owner_params("table_name", Conversation::table_name, std::move(user_id));
    co_return co_await list<Conversation>(db, kConversations, std::move(params));
}

asio::awaitable<Result<std::vector<TextContent>>> User::get_latest_text_contents(std::string user_id,
                                                                                 const db::SurrealDbClient& db,
                                                                                 std::optional<std::int64_t> counted) {
    auto params = owner_params("table_name", TextContent::table_name, std::move(user_id));
    if (counted) {
        params.append("total", *counted);
        co_return co_await list<TextContent>(db, kLatestTextContents, std::move(params));
    }
    auto answer = co_await db.query(counted_latest_text_contents(), std::move(params));
    if (auto count = expect_ok(answer, 0); !count) co_return std::unexpected(std::move(count.error()));
    co_return take_all<TextContent>(answer, 1);
}

asio::awaitable<Result<std::vector<TextContent>>> User::get_text_contents(std::string user_id,
                                                                          const db::SurrealDbClient& db) {
    auto params = owner_params("table_name", TextContent::table_name, std::move(user_id));
    co_return co_await list<TextContent>(db, kTextContents, std::move(params));
}

asio::awaitable<Result<std::vector<TextContent>>> User::get_text_contents_by_category(std::string user_id,
                                                                                      std::string category,
                                                                                      const db::SurrealDbClient& db) {
    auto params = owner_params("table_name", TextContent::table_name, std::move(user_id));
    params.append("category", std::move(category));
    co_return co_await list<TextContent>(db, kTextContentsByCategory, std::move(params));
}

asio::awaitable<Result<std::vector<KnowledgeEntity>>> User::get_knowledge_entities(std::string user_id,
                                                                                   const db::SurrealDbClient& db) {
    auto params = owner_params("table", KnowledgeEntity::table_name, std::move(user_id));
    co_return co_await list<KnowledgeEntity>(db, entities_statement(), std::move(params));
}

asio::awaitable<Result<std::vector<KnowledgeEntity>>> User::get_knowledge_entities_by_type(
    std::string user_id, std::string entity_type, const db::SurrealDbClient& db) {
    auto params = owner_params("table", KnowledgeEntity::table_name, std::move(user_id));
    params.append("entity_type", std::move(entity_type));
    co_return co_await list<KnowledgeEntity>(db, entities_by_type_statement(), std::move(params));
}

asio::awaitable<Result<std::vector<KnowledgeRelationship>>> User::get_knowledge_relationships(
    std::string user_id, const db::SurrealDbClient& db) {
    auto params = owner_params("table", "relates_to", std::move(user_id));
    co_return co_await list<KnowledgeRelationship>(db, kRelationships, std::move(params));
}

asio::awaitable<Result<std::vector<IngestionTask>>> User::get_unfinished_ingestion_tasks(
    std::string user_id, const db::SurrealDbClient& db) {
    auto params = owner_params("table", IngestionTask::table_name, std::move(user_id));
    surreal::Array unfinished;
    for (auto state : {TaskState::Pending, TaskState::Reserved, TaskState::Processing, TaskState::Failed})
        unfinished.emplace_back(std::string(as_str(state)));
    params.append("unfinished_states", std::move(unfinished));
    auto tasks = co_await list<IngestionTask>(db, kUnfinishedTasks, std::move(params));
    if (!tasks) co_return tasks;
    std::erase_if(*tasks, [](const IngestionTask& task) {
        return task.state == TaskState::Failed && task.attempts >= task.max_attempts;
    });
    // The next to run first; of those due together, the newest first.
    std::ranges::stable_sort(*tasks, [](const IngestionTask& a, const IngestionTask& b) {
        if (a.scheduled_at != b.scheduled_at) return a.scheduled_at < b.scheduled_at;
        return a.created_at > b.created_at;
    });
    co_return tasks;
}

asio::awaitable<Result<std::vector<IngestionTask>>> User::get_all_ingestion_tasks(std::string user_id,
                                                                                  const db::SurrealDbClient& db) {
    auto params = owner_params("table", IngestionTask::table_name, std::move(user_id));
    co_return co_await list<IngestionTask>(db, kAllTasks, std::move(params));
}

asio::awaitable<Result<std::vector<KnowledgeEntity>>> User::get_knowledge_entities_by_content_category(
    std::string user_id, std::string category, const db::SurrealDbClient& db) {
    auto contents = co_await get_text_contents_by_category(user_id, std::move(category), db);
    if (!contents) co_return std::unexpected(std::move(contents.error()));
    if (contents->empty()) co_return std::vector<KnowledgeEntity>{};
    surreal::Array source_ids;
    source_ids.reserve(contents->size());
    for (auto& content : *contents) source_ids.emplace_back(std::move(content.id));
    auto params = owner_params("table", KnowledgeEntity::table_name, std::move(user_id));
    params.append("source_ids", std::move(source_ids));
    co_return co_await list<KnowledgeEntity>(db, entities_of_sources_statement(), std::move(params));
}

asio::awaitable<Result<KnowledgeEntity>> User::get_and_validate_knowledge_entity(std::string id, std::string user_id,
                                                                                 const db::SurrealDbClient& db) {
    co_return co_await load_owned<KnowledgeEntity>(db, std::move(id), std::move(user_id), "Entity not found",
                                                   "Access denied");
}

asio::awaitable<Result<TextContent>> User::get_and_validate_text_content(std::string id, std::string user_id,
                                                                         const db::SurrealDbClient& db) {
    co_return co_await load_owned<TextContent>(db, std::move(id), std::move(user_id), "Content not found",
                                               "Access denied");
}

asio::awaitable<Result<void>> User::validate_and_delete_job(std::string id, std::string user_id,
                                                            const db::SurrealDbClient& db,
                                                            const utils::config::AppConfig& config) {
    auto task = co_await db.get_item<IngestionTask>(id);
    if (!task) co_return std::unexpected(std::move(task.error()));
    if (!*task || (*task)->user_id != user_id)
        co_return std::unexpected(AppError::auth(std::string(kNotAuthorizedToDeleteJob)));
    surreal::Object params{{"source_id", std::move(id)}, {"user_id", user_id}};
    auto answer = co_await db.query(std::string(kDeleteJob), std::move(params));
    if (auto deleted = expect_all_ok(answer); !deleted) co_return deleted;
    // A task's upload is shown by its content once that is stored; a task in flight stores
    // nothing once it is deleted. Either way the file stays only while something needs it.
    const auto* file = std::get_if<IngestionPayload::File>(&(*task)->content.value);
    if (!file) co_return Result<void>{};
    co_return co_await FileInfo::delete_unless_needed(file->file_info.id, "", std::move(user_id), db, config);
}

}  // namespace common::storage::types
