#pragma once
// Read-only look-ups over the knowledge graph of one user: the entities one `relates_to` hop from
// an entity, and the records of a table drawn from given sources. Nothing is logged; every
// failure is returned (AppError::Database).

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/storage/db.hpp"
#include "composite_retrieval/candidates.hpp"

namespace composite_retrieval::graph {

namespace asio = boost::asio;
using common::Result;
using common::storage::db::SurrealDbClient;

// The user's entities joined to `entity_id` by an edge of the user in either direction, each
// once, in the order first met along the edges by id, never the entity itself; at most `limit` (0: no limit), the ids
// cut to the limit before they are loaded. Loaded without embeddings.
asio::awaitable<Result<std::vector<KnowledgeEntity>>> find_neighbor_entities(const SurrealDbClient& db,
                                                                             std::string entity_id,
                                                                             std::string user_id, std::size_t limit);

// Every record of `table` (KnowledgeEntity's or TextChunk's) of the user whose source_id is in
// the list, in the database's order, loaded without embeddings.
template <class T>
asio::awaitable<Result<std::vector<T>>> find_entities_by_source_ids(std::vector<std::string> source_ids,
                                                                    std::string_view table, std::string user_id,
                                                                    const SurrealDbClient& db);

}  // namespace composite_retrieval::graph
