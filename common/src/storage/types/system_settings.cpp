/*
 * Loads and updates the one settings record, "current", turning a missing record into an error
 * instead of handing back defaults.
 */
#include "common/storage/types/system_settings.hpp"

#include "common/storage/types/changed_fields.hpp"

namespace common::storage::types {

namespace {

constexpr std::string_view kCurrent = "current";

constexpr std::string_view kMergeSettings =
    "UPDATE type::thing('system_settings', 'current') MERGE $changes RETURN AFTER";

}  // namespace

asio::awaitable<Result<SystemSettings>> SystemSettings::get_current(const SurrealDbClient& db) {
    auto loaded = co_await db.get_item<SystemSettings>(std::string(kCurrent));
    if (!loaded) co_return std::unexpected(std::move(loaded.error()));
    // The outer result tells whether the query worked, the inner optional whether the record
    // exists, so both are checked before the double dereference.
    if (!*loaded) co_return std::unexpected(AppError::not_found("System settings not found"));
    co_return std::move(**loaded);
}

asio::awaitable<Result<SystemSettings>> SystemSettings::update(const SystemSettings& loaded,
                                                               const SystemSettings& changed,
                                                               const SurrealDbClient& db) {
    surreal::Object params;
    // MERGE touches only the fields passed in $changes, so a field that this caller left alone
    // keeps whatever another writer stored since `loaded` was read.
    params.append("changes", changed_fields(loaded, changed));
    auto answer = co_await db.query(kMergeSettings, std::move(params));
    auto after = take_one<SystemSettings>(answer, 0);
    if (!after) co_return std::unexpected(std::move(after.error()));
    if (!*after) co_return std::unexpected(AppError::validation("Something went wrong updating the settings"));
    co_return std::move(**after);
}

}  // namespace common::storage::types
