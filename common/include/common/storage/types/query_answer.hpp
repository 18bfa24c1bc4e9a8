#pragma once
// Reading a query's answer, one statement at a time by its index in the text (0 for the first).
// Every reader checks the request and the statement's status first, so no call site can forget
// one: a failed request, a statement "ERR" (with the database's message) and a row that does not
// read as the type are all AppError::Database.
//
//   auto answer = co_await db.query(kConversationsOfUser, std::move(params));
//   co_return take_all<Conversation>(answer, 0);

#include <cstddef>
#include <expected>
#include <optional>
#include <vector>

#include "common/error.hpp"
#include "common/storage/types/stored_object.hpp"
#include "platform/surreal/client.hpp"

namespace common::storage::types {

// What SurrealDbClient::query gives: one entry per statement, or the request's failure.
using QueryAnswer = std::expected<std::vector<surreal::QueryEntry>, surreal::Error>;

// The result of statement `index`, when the request and that statement succeeded.
Result<const surreal::Value*> statement_value(const QueryAnswer& answer, std::size_t index);

// Nothing, when the request and statement `index` succeeded.
Result<void> expect_ok(const QueryAnswer& answer, std::size_t index);

// Nothing, when the request and every statement succeeded. Of a failed transaction the error of
// the statement that failed for its own reason is given, not the follow-on "not executed" text.
Result<void> expect_all_ok(const QueryAnswer& answer);

// Every row of statement `index`, which must give a list.
template <HasCodec T>
Result<std::vector<T>> take_all(const QueryAnswer& answer, std::size_t index) {
    auto value = statement_value(answer, index);
    if (!value) return std::unexpected(std::move(value.error()));
    const auto* rows = (*value)->as_array();
    if (!rows) return std::unexpected(AppError(surreal::Error::decode(invalid_type(**value, "a list of rows"))));
    std::vector<T> out;
    out.reserve(rows->size());
    for (std::size_t i = 0; i < rows->size(); ++i) {
        auto row = from_stored<T>((*rows)[i]);
        if (!row) {
            row.error().message = detail::in_row(i, row.error().message);
            return std::unexpected(AppError(std::move(row.error())));
        }
        out.push_back(std::move(*row));
    }
    return out;
}

// The one row of statement `index`: none for NONE, NULL or an empty list; a list of more than
// one row is a failure. A statement with ONLY gives its row itself.
template <HasCodec T>
Result<std::optional<T>> take_one(const QueryAnswer& answer, std::size_t index) {
    auto value = statement_value(answer, index);
    if (!value) return std::unexpected(std::move(value.error()));
    const surreal::Value* row = *value;
    if (const auto* rows = row->as_array()) {
        if (rows->empty()) return std::optional<T>{};
        if (rows->size() > 1) return std::unexpected(AppError(surreal::Error::decode(
                                  "expected at most one row, got " + std::to_string(rows->size()))));
        row = &rows->front();
    }
    if (row->is_nullish()) return std::optional<T>{};
    auto read = from_stored<T>(*row);
    if (!read) return std::unexpected(AppError(std::move(read.error())));
    return std::optional<T>(std::move(*read));
}

}  // namespace common::storage::types
