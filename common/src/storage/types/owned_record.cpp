/*
 * Applies a FieldPatch to one record if it belongs to the user, in a single UPDATE. The statement
 * returns the rows it changed, and an empty list becomes a not-found error with the text passed
 * in.
 */
#include "common/storage/types/owned_record.hpp"

namespace common::storage::types {

namespace {

// The record id and the owner are both bound: an id from a request never becomes query text.
constexpr std::string_view kPatchOwnedRecord =
    "UPDATE type::thing($table, $id) PATCH $patches WHERE user_id = $user_id RETURN AFTER;";

}  // namespace

boost::asio::awaitable<Result<void>> patch_owned_record(const db::SurrealDbClient& db, std::string_view table,
                                                        std::string id, std::string user_id, FieldPatch patch,
                                                        std::string_view not_found) {
    surreal::Object params;
    params.append("table", std::string(table));
    params.append("id", std::move(id));
    params.append("user_id", std::move(user_id));
    params.append("patches", patch.operations());
    auto answer = co_await db.query(kPatchOwnedRecord, std::move(params));
    auto rows = statement_value(answer, 0);
    if (!rows) co_return std::unexpected(std::move(rows.error()));
    const auto* list = (*rows)->as_array();
    // An unknown id and a record of another owner both end here, so the caller cannot tell them
    // apart. A result that is not a list counts as not found too.
    if (list == nullptr || list->empty()) co_return std::unexpected(AppError::not_found(std::string(not_found)));
    co_return Result<void>{};
}

}  // namespace common::storage::types
