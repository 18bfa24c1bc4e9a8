#pragma once
// The full-text signal of hybrid retrieval: the user's best BM25 matches of a query text in the
// chunk text of `text_chunk`, or in the name and description of `knowledge_entity` (the two
// scores summed, a field that did not match adding 0), as candidates carrying only the raw
// full-text score. Logs under composite_retrieval::fts.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "composite_retrieval/vector.hpp"

namespace composite_retrieval::fts {

using common::Result;
using common::storage::db::SurrealDbClient;
using vector::CandidateFor;
namespace asio = boost::asio;

// At most `limit` candidates, best first, equal scores by id; the query text is bound as it
// is (not trimmed). Records are loaded without embeddings, in one query, only when something
// matched. A row without a score scores 0. Failures: AppError::Database; a table other than
// "text_chunk" and "knowledge_entity" is AppError::Validation "FTS not configured for table '…'"
// and sends nothing.
template <class T>
asio::awaitable<Result<std::vector<CandidateFor<T>>>> find_items_by_fts(std::size_t limit, std::string terms,
                                                                         const SurrealDbClient& db,
                                                                         std::string_view table,
                                                                         std::string user_id);

}  // namespace composite_retrieval::fts
