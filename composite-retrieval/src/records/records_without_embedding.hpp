#pragma once
// Reading records without their embedding: retrieval never reads a record's embedding, and on the
// engine a 1536-float array costs far more to decode and move than the rest of the record, so
// statements name every other field and the record types' required `embedding` reads as empty.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/storage/db.hpp"
#include "common/storage/types/field_names.hpp"
#include "common/storage/types/query_answer.hpp"
#include "composite_retrieval/vector.hpp"

namespace composite_retrieval::records {

using common::Result;
using common::storage::types::QueryAnswer;

// The statement's rows as T, each with an empty embedding where the row carries none.
template <class T>
Result<std::vector<T>> take_without_embedding(QueryAnswer& answer, std::size_t index) {
    if (auto ok = common::storage::types::expect_ok(answer, index); !ok) return std::unexpected(std::move(ok.error()));
    if (auto* rows = (*answer)[index].result.as_array()) {
        for (auto& row : *rows) {
            auto* fields = row.as_object();
            if (fields && !fields->contains("embedding")) fields->append("embedding", platform::surreal::Array{});
        }
    }
    return common::storage::types::take_all<T>(answer, index);
}

// T's fields but its embedding, as a projection. The engine decodes the whole stored record for
// a statement that omits a field, so the fields are named.
template <class T>
const std::string& fields_without_embedding() {
    static const std::string names = common::storage::types::field_names_without<T>("embedding");
    return names;
}

// The records are read by their ids: a filter on id IN and user_id walks every row of the user
// by the user's index instead.
template <class T>
const std::string& load_owned_records_statement() {
    static const std::string text = "SELECT " + fields_without_embedding<T>() + " FROM $things WHERE user_id = $user_id";
    return text;
}

// The user's records of `table` among `ids`, by id, without embeddings, in one query; ids of
// records that are gone or another user's are absent.
template <class T>
boost::asio::awaitable<Result<std::unordered_map<std::string, T>>> load_owned_by_id(
    const common::storage::db::SurrealDbClient& db, std::string_view table, const std::vector<std::string>& ids,
    const std::string& user_id) {
    platform::surreal::Object load;
    load.append("things", vector::to_record_ids(table, ids));
    load.append("user_id", user_id);
    auto answer = co_await db.query(load_owned_records_statement<T>(), std::move(load));
    auto loaded = take_without_embedding<T>(answer, 0);
    if (!loaded) co_return std::unexpected(std::move(loaded.error()));
    co_return vector::index_records_by_id(std::move(*loaded));
}

}  // namespace composite_retrieval::records
