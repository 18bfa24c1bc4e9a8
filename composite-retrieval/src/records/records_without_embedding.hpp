#pragma once
// Reading records that a statement selected with `OMIT embedding`: retrieval never reads a
// record's embedding, and on the engine a 1536-float array costs far more to move than the rest
// of the record, so the record types' required `embedding` reads as empty instead.

#include <cstddef>
#include <vector>

#include "common/storage/types/query_answer.hpp"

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

}  // namespace composite_retrieval::records
