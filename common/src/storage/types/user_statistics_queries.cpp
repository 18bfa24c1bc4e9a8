// Per-user questions: categories, entity types and the dashboard's counters. The counted tables
// are named here, not through their record types: a count needs only the table and `user_id`.

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <cctype>

#include "common/storage/db.hpp"
#include "common/storage/types/user.hpp"
#include "platform/async/spawn_child.hpp"
#include "owner_params.hpp"

namespace common::storage::types {

namespace {

constexpr std::string_view kCountTotal =
    "SELECT count() as count FROM type::table($table) WHERE user_id = $user_id GROUP ALL";
constexpr std::string_view kCountSince =
    "SELECT count() as count FROM type::table($table) WHERE user_id = $user_id AND created_at >= $since GROUP ALL";
constexpr std::string_view kCountBefore =
    "SELECT count() as count FROM type::table($table) WHERE user_id = $user_id AND created_at < $since GROUP ALL";
constexpr std::string_view kCategories =
    "SELECT category FROM type::table($table_name) WHERE user_id = $user_id GROUP BY category";
constexpr std::string_view kEntityTypes =
    "SELECT entity_type FROM type::table($table_name) WHERE user_id = $user_id GROUP BY entity_type";

constexpr std::chrono::seconds kWeek{604800};

// The dashboard's tables in the order of its counters; each gives a total and a weekly count.
constexpr std::array<std::string_view, 4> kCountedTables = {"text_content", "knowledge_entity", "conversation",
                                                            "text_chunk"};

asio::awaitable<Result<std::int64_t>> count_rows(const db::SurrealDbClient& db, std::string_view text,
                                                 surreal::Object params) {
    auto answer = co_await db.query(std::string(text), std::move(params));
    auto row = take_one<CountResult>(answer, 0);
    if (!row) co_return std::unexpected(std::move(row.error()));
    co_return *row ? (*row)->count : 0;
}

// A count of the user's rows on one side of `since`: kCountSince or kCountBefore.
asio::awaitable<Result<std::int64_t>> count_by_time(const db::SurrealDbClient& db, std::string_view text,
                                                    std::string_view table, std::string user_id, Timestamp since) {
    auto params = owner_params("table", table, std::move(user_id));
    params.append("since", serialize_datetime(since));
    co_return co_await count_rows(db, text, std::move(params));
}

// The entity type a stored text names, read case-insensitively; anything else is a Document.
std::string_view entity_type_name(std::string_view stored) {
    static constexpr std::array<std::string_view, 5> kNames = {"Idea", "Project", "Document", "Page", "TextSnippet"};
    for (auto name : kNames) {
        if (name.size() != stored.size()) continue;
        bool same = true;
        for (std::size_t i = 0; i < name.size() && same; ++i)
            same = std::tolower(static_cast<unsigned char>(name[i])) == std::tolower(static_cast<unsigned char>(stored[i]));
        if (same) return name;
    }
    return "Document";
}

}  // namespace

asio::awaitable<Result<std::int64_t>> User::count_total(const db::SurrealDbClient& db, std::string_view table,
                                                        std::string user_id) {
    auto params = owner_params("table", table, std::move(user_id));
    co_return co_await count_rows(db, kCountTotal, std::move(params));
}

asio::awaitable<Result<std::int64_t>> User::count_since(const db::SurrealDbClient& db, std::string_view table,
                                                        std::string user_id, Timestamp since) {
    co_return co_await count_by_time(db, kCountSince, table, std::move(user_id), since);
}

asio::awaitable<Result<std::vector<std::string>>> User::get_user_categories(std::string user_id,
                                                                            const db::SurrealDbClient& db) {
    auto params = owner_params("table_name", "text_content", std::move(user_id));
    auto answer = co_await db.query(kCategories, std::move(params));
    auto rows = take_all<CategoryResponse>(answer, 0);
    if (!rows) co_return std::unexpected(std::move(rows.error()));
    std::vector<std::string> out;
    out.reserve(rows->size());
    for (auto& row : *rows) out.push_back(std::move(row.category));
    co_return out;
}

asio::awaitable<Result<std::vector<std::string>>> User::get_entity_types(std::string user_id,
                                                                         const db::SurrealDbClient& db) {
    auto params = owner_params("table_name", "knowledge_entity", std::move(user_id));
    auto answer = co_await db.query(kEntityTypes, std::move(params));
    auto rows = take_all<EntityTypeResponse>(answer, 0);
    if (!rows) co_return std::unexpected(std::move(rows.error()));
    std::vector<std::string> out;
    out.reserve(rows->size());
    for (const auto& row : *rows) out.emplace_back(entity_type_name(row.entity_type));
    co_return out;
}

asio::awaitable<Result<DashboardStats>> User::get_dashboard_stats(std::string user_id,
                                                                  const db::SurrealDbClient& db) {
    namespace experimental = asio::experimental;
    auto since = utc_now() - kWeek;
    auto executor = co_await asio::this_coro::executor;

    using Count = asio::awaitable<Result<std::int64_t>>;
    using platform::async::spawn_child;
    using Op = decltype(spawn_child(executor, std::declval<Count>()));
    // Each table's total is its rows before the window plus those in it: the counts walk the
    // (user_id, created_at) index entries of the user, and so each entry is walked once instead of
    // the week's twice. Every row has its created_at (the schema types it datetime), so the two
    // parts leave none out.
    std::vector<Op> counts;
    for (auto table : kCountedTables) {
        counts.push_back(spawn_child(executor, count_by_time(db, kCountBefore, table, user_id, since)));
        counts.push_back(spawn_child(executor, count_since(db, table, user_id, since)));
    }
    // The first failing count ends the wait; the others are cancelled.
    auto stop_on_failure = [](std::exception_ptr thrown, const Result<std::int64_t>& count) {
        return thrown || !count ? asio::cancellation_type::all : asio::cancellation_type::none;
    };
    auto [order, thrown, results] = co_await experimental::make_parallel_group(std::move(counts))
                                        .async_wait(stop_on_failure, asio::use_awaitable);

    for (auto index : order) {
        if (thrown[index]) co_return std::unexpected(AppError::internal("A dashboard count was abandoned"));
        if (!results[index]) co_return std::unexpected(std::move(results[index].error()));
    }
    // Per table: the total, then the week.
    std::array<std::int64_t, 8> value{};
    for (std::size_t i = 0; i < value.size(); i += 2) {
        value[i] = *results[i] + *results[i + 1];
        value[i + 1] = *results[i + 1];
    }
    co_return DashboardStats{value[0], value[1], value[2], value[3], value[4], value[5], value[6], value[7]};
}

}  // namespace common::storage::types
