#pragma once
// The vector signal of hybrid retrieval: the user's records nearest to a query embedding through
// the table's HNSW index, as candidates carrying only a vector similarity in [0, 1]. Also the two
// helpers with which the searches load the records of their result rows.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/error.hpp"
#include "common/storage/db.hpp"
#include "composite_retrieval/candidates.hpp"
#include "platform/surreal/value.hpp"

namespace composite_retrieval::vector {

namespace asio = boost::asio;
using common::Result;
using common::storage::db::SurrealDbClient;

// The candidate type of each searchable record type.
template <class T>
struct CandidateOf;
template <>
struct CandidateOf<KnowledgeEntity> {
    using type = EntityCandidate;
};
template <>
struct CandidateOf<TextChunk> {
    using type = ChunkCandidate;
};
template <class T>
using CandidateFor = typename CandidateOf<T>::type;

// At most `take` of the user's records of T's table, nearest first, in the database's row order;
// a hit whose record is gone by the time it is loaded is left out. The embedding travels as a
// bound parameter; the KNN asks for `take` neighbours with a search list of 40, and the records
// are loaded afterwards, without their embeddings, in one query (none when nothing was found).
// Similarity: with a spread of finite distances, 1 − (d − min)/(max − min); without one,
// 1/(1 + max(d, 0)); a missing or non-finite distance scores 0. Failures: AppError::Database.
template <class T>
asio::awaitable<Result<std::vector<CandidateFor<T>>>> find_items_by_vector_similarity(std::size_t take,
                                                                                        std::vector<float> embedding,
                                                                                        const SurrealDbClient& db,
                                                                                        std::string user_id);

// One record id of `table` per text, in order, each text as a string key (never parsed).
platform::surreal::Array to_record_ids(std::string_view table, const std::vector<std::string>& ids);

// The records by id, moved in; a later record with the same id replaces the earlier one.
template <class T>
std::unordered_map<std::string, T> index_records_by_id(std::vector<T> records) {
    std::unordered_map<std::string, T> out;
    out.reserve(records.size());
    for (auto& record : records) {
        std::string id = record.id;
        out.insert_or_assign(std::move(id), std::move(record));
    }
    return out;
}

}  // namespace composite_retrieval::vector
