#pragma once
// One record of one owner: loading it behind the owner check, and updating its top-level fields
// by a FieldPatch only on the owner's record: the owner test is part of the update itself, so a record deleted since it was
// checked is never written (nor created again).

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/storage/db.hpp"
#include "common/storage/types/field_patch.hpp"

namespace common::storage::types {

// The record when it is the user's (its user_id equal, exactly). No record is
// AppError::NotFound with `not_found`, checked before another user's, which is AppError::Auth
// with `denied`. Both messages are constant texts.
template <StoredObject T>
Result<T> owned(std::optional<T> record, const std::string& user_id, std::string_view not_found,
                std::string_view denied) {
    if (!record) return std::unexpected(AppError::not_found(std::string(not_found)));
    if (record->user_id != user_id) return std::unexpected(AppError::auth(std::string(denied)));
    return std::move(*record);
}

// The record of that id, loaded, behind the same check.
template <StoredObject T>
boost::asio::awaitable<Result<T>> load_owned(const db::SurrealDbClient& db, std::string id, std::string user_id,
                                             std::string_view not_found, std::string_view denied) {
    auto loaded = co_await db.get_item<T>(std::move(id));
    if (!loaded) co_return std::unexpected(std::move(loaded.error()));
    co_return owned(std::move(*loaded), user_id, not_found, denied);
}

// Patches the record (table, id) whose user_id is `user_id`. No such record (none under that
// id, or another user's) is AppError::NotFound with `not_found`; nothing is created. A
// statement failure is AppError::Database, and nothing changes.
boost::asio::awaitable<Result<void>> patch_owned_record(const db::SurrealDbClient& db, std::string_view table,
                                                        std::string id, std::string user_id, FieldPatch patch,
                                                        std::string_view not_found);

}  // namespace common::storage::types
