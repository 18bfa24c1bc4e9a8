/*
 * Adapts the SurrealDB client to the query interface the migrations use: parameters are bound by
 * name, and each statement's answer becomes a JSON value or an error text, in statement order.
 */
#include "common/storage/migrations/surreal_database.hpp"


#include "platform/surreal/json.hpp"

namespace common::storage::migrations {

asio::awaitable<QueryAnswer> SurrealMigrationDatabase::query(std::string_view text,
                                                             std::span<const QueryParam> params) {
    platform::surreal::Object bound;
    for (const auto& param : params) bound.set(param.name, platform::surreal::Value(param.value));
    auto answer = co_await client_.query(std::string(text), std::move(bound));
    // Only a request that fails as a whole ends here; a failing statement is reported in its own
    // result beside the others.
    if (!answer) co_return std::unexpected(answer.error().display());
    std::vector<StatementResult> results;
    results.reserve(answer->size());
    for (const auto& entry : *answer) {
        StatementResult result;
        result.ok = entry.ok();
        if (result.ok) {
            result.value = platform::surreal::to_json(entry.result);
        } else {
            const auto* text_of_error = entry.result.as_text();
            result.error = text_of_error != nullptr ? *text_of_error : platform::surreal::to_surql(entry.result);
        }
        results.push_back(std::move(result));
    }
    co_return results;
}

// `client` is held by reference, so it must outlive the awaited run.
asio::awaitable<MigrationResult<void>> apply_migrations(const platform::surreal::Client& client) {
    SurrealMigrationDatabase db(client);
    co_return co_await apply_migrations(db);
}

}  // namespace common::storage::migrations

