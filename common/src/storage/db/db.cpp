/*
 * Wraps the SurrealDB client: opens the connection, sends queries, runs migrations and rebuilds
 * the full-text indexes. These are coroutines that hand failures back in their result. Two helpers
 * prepare query parameters and record content.
 */
#include "common/storage/db.hpp"

#include "common/storage/migrations/surreal_database.hpp"
#include "platform/log/log.hpp"

namespace common::storage::db {

namespace {

constexpr std::string_view kTarget = "common::storage::db";

// BEGIN and COMMIT give no entries: the answer holds one per REBUILD. The vector (HNSW) indexes
// are left out: the engine keeps them up to date on every write, and rebuilding a populated one
// brings the engine down.
constexpr std::string_view kRebuildIndexes =
    "BEGIN TRANSACTION;\n"
    "REBUILD INDEX IF EXISTS knowledge_entity_fts_name_idx ON knowledge_entity;\n"
    "REBUILD INDEX IF EXISTS knowledge_entity_fts_description_idx ON knowledge_entity;\n"
    "REBUILD INDEX IF EXISTS text_chunk_fts_chunk_idx ON text_chunk;\n"
    "COMMIT TRANSACTION;";

}  // namespace

asio::awaitable<std::expected<SurrealDbClient, surreal::Error>> SurrealDbClient::connect(
    std::string address, std::string username, std::string password, std::string ns, std::string database) {
    // The client is opened on the executor of the coroutine that awaits connect.
    auto executor = co_await asio::this_coro::executor;
    surreal::Credentials root{std::move(username), std::move(password)};
    auto client = co_await surreal::Client::open(executor, address, std::move(root), std::move(ns), std::move(database));
    if (!client) co_return std::unexpected(std::move(client.error()));
    co_return SurrealDbClient(std::move(*client));
}

asio::awaitable<QueryAnswer> SurrealDbClient::query(std::string_view text, surreal::Object params) const {
    // The copy is made when the coroutine starts running, not when query is called, so the
    // caller's text must live until the result is awaited.
    std::string owned(text);
    co_return co_await client_.query(std::move(owned), std::move(params));
}

asio::awaitable<Result<void>> SurrealDbClient::apply_migrations() const {
    platform::log::debug(kTarget, "Applying migrations");
    auto applied = co_await migrations::apply_migrations(client_);
    // Only the message of a migration error survives; it becomes an internal AppError.
    if (!applied) co_return std::unexpected(AppError::internal(std::move(applied.error().message)));
    co_return Result<void>{};
}

asio::awaitable<Result<void>> SurrealDbClient::rebuild_indexes() const {
    platform::log::debug(kTarget, "Rebuilding indexes");
    surreal::Object no_params;
    auto answer = co_await query(kRebuildIndexes, std::move(no_params));
    // Each REBUILD has its own entry in the answer, so checking only the first would miss a
    // failure in a later one.
    co_return types::expect_all_ok(answer);
}

surreal::Object SurrealDbClient::record_params(std::string_view table, std::string id) {
    surreal::Object params;
    // These keys must match the $table and $id used in the query text.
    params.append("table", table);
    params.append("id", std::move(id));
    return params;
}

surreal::Value SurrealDbClient::content_of(surreal::Value written) {
    surreal::Object content;
    // Copies every field but the id. The dereference requires written to be an object.
    for (auto& [key, value] : *written.as_object())
        if (key != "id") content.append(std::move(key), std::move(value));
    return content;
}

}  // namespace common::storage::db
