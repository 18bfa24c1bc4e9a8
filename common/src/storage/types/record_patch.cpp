/*
 * Collects field changes as JSON Patch operations and sends them in one UPDATE limited to the
 * owner's record. Replace and remove append in call order and return the patch itself, so calls
 * can be chained. The outcome tells three cases apart: an error, true for a patched row, false for
 * no row with this id and owner.
 */
#include "common/storage/types/record_patch.hpp"

namespace common::storage::types {

namespace {

// The record id and the owner are both bound: an id from a request never becomes query text.
constexpr std::string_view kPatchOwnedRecord =
    "UPDATE type::thing($table, $id) PATCH $patches WHERE user_id = $user_id RETURN AFTER;";

// The path is a JSON Pointer to a top-level field: "title" becomes "/title".
surreal::Value operation(std::string_view op, std::string_view field) {
    surreal::Object out;
    out.append("op", std::string(op));
    out.append("path", "/" + std::string(field));
    return out;
}

}  // namespace

FieldPatch& FieldPatch::replace(std::string_view field, surreal::Value value) {
    auto op = operation("replace", field);
    // A copy of the operation's object, so the value can be added to it before it is stored.
    auto object = *op.as_object();
    object.append("value", std::move(value));
    operations_.push_back(std::move(object));
    return *this;
}

FieldPatch& FieldPatch::remove(std::string_view field) {
    operations_.push_back(operation("remove", field));
    return *this;
}

boost::asio::awaitable<Result<bool>> patch_owned_record(const db::SurrealDbClient& db, std::string_view table,
                                                        std::string id, std::string user_id, FieldPatch patch) {
    surreal::Object params;
    params.append("table", std::string(table));
    params.append("id", std::move(id));
    params.append("user_id", std::move(user_id));
    params.append("patches", patch.operations());
    auto answer = co_await db.query(std::string(kPatchOwnedRecord), std::move(params));
    auto rows = statement_value(answer, 0);
    if (!rows) co_return std::unexpected(std::move(rows.error()));
    const auto* list = (*rows)->as_array();
    co_return list != nullptr && !list->empty();
}

}  // namespace common::storage::types
