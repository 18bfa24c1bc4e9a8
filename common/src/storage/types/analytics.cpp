/*
 * Reads and raises the counters kept in the single analytics record "current", and counts the
 * users. Both increments share one helper that runs an UPDATE and decodes the row it returns. None
 * of these methods creates the record, so it has to exist before they are called; otherwise they
 * report an error, except for the user count, which does not depend on it.
 */
#include "common/storage/types/analytics.hpp"

namespace common::storage::types {

namespace {

// The addition happens inside the database, so callers need not read the old value first and
// cannot overwrite each other with a stale one. RETURN AFTER supplies the new state for the
// result.
constexpr std::string_view kIncrementVisitors = "UPDATE type::thing('analytics', 'current') SET visitors += 1 RETURN AFTER";
constexpr std::string_view kIncrementPageLoads =
    "UPDATE type::thing('analytics', 'current') SET page_loads += 1 RETURN AFTER";
// GROUP ALL folds the whole table into one row; without it there would be a row per record.
constexpr std::string_view kCountUsers = "SELECT count() as count FROM type::table($table) GROUP ALL";

// The one row of the count.
struct CountRow {
    std::int64_t count = 0;
    static constexpr auto fields() { return std::tuple{field("count", &CountRow::count)}; }
};

// UPDATE of a missing record creates nothing and gives no row.
asio::awaitable<Result<Analytics>> increment(std::string_view statement, const SurrealDbClient& db) {
    surreal::Object no_params;  // named: a defaulted {} inside co_await trips g++ 12
    auto answer = co_await db.query(std::string(statement), std::move(no_params));
    auto after = take_one<Analytics>(answer, 0);
    // Two levels are tested: an error from the query or the decoding first, then an empty
    // optional, which means that no record was updated.
    if (!after) co_return std::unexpected(std::move(after.error()));
    if (!*after) co_return std::unexpected(AppError::validation("Failed to update analytics"));
    co_return std::move(**after);
}

}  // namespace

asio::awaitable<Result<Analytics>> Analytics::get_current(const SurrealDbClient& db) {
    auto loaded = co_await db.get_item<Analytics>("current");
    if (!loaded) co_return std::unexpected(std::move(loaded.error()));
    if (!*loaded) co_return std::unexpected(AppError::not_found("Analytics not found"));
    co_return std::move(**loaded);
}

asio::awaitable<Result<Analytics>> Analytics::increment_visitors(const SurrealDbClient& db) {
    co_return co_await increment(kIncrementVisitors, db);
}

asio::awaitable<Result<Analytics>> Analytics::increment_page_loads(const SurrealDbClient& db) {
    co_return co_await increment(kIncrementPageLoads, db);
}

asio::awaitable<Result<std::int64_t>> Analytics::get_users_amount(const SurrealDbClient& db) {
    surreal::Object params;
    params.append("table", "user");
    auto answer = co_await db.query(kCountUsers, std::move(params));
    auto row = take_one<CountRow>(answer, 0);
    if (!row) co_return std::unexpected(std::move(row.error()));
    // No row means there was nothing to count, so an empty result is reported as zero and not as
    // an error.
    co_return *row ? (*row)->count : 0;
}

}  // namespace common::storage::types
