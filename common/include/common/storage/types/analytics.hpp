#pragma once
// Site-wide visit counters: the one record analytics:current, seeded by the first migration.
// Each increment is one statement evaluated by the database, so concurrent requests never lose
// a count.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/storage/db.hpp"
#include "common/storage/types/stored_object.hpp"

namespace common::storage::types {

namespace asio = boost::asio;
using db::SurrealDbClient;

struct Analytics {
    std::string id;  // always "current"
    std::int64_t page_loads = 0;
    std::int64_t visitors = 0;

    static constexpr std::string_view table_name = "analytics";
    static constexpr auto fields() {
        return std::tuple{id_field<Analytics>(), field("page_loads", &Analytics::page_loads),
                          field("visitors", &Analytics::visitors)};
    }
    bool operator==(const Analytics&) const = default;

    // NotFound "Analytics not found" when the record is missing.
    static asio::awaitable<Result<Analytics>> get_current(const SurrealDbClient& db);
    // The counters after the increment; no record: Validation "Failed to update analytics".
    static asio::awaitable<Result<Analytics>> increment_visitors(const SurrealDbClient& db);
    static asio::awaitable<Result<Analytics>> increment_page_loads(const SurrealDbClient& db);
    // The number of user accounts; 0 without any.
    static asio::awaitable<Result<std::int64_t>> get_users_amount(const SurrealDbClient& db);
};

}  // namespace common::storage::types
