#pragma once
// The one entry of hybrid retrieval: the user's knowledge entities that best match a query, best
// first, each with the chunks that support it, within a bounded amount of chunk text.
//
//   std::optional<RerankerLease> lease;
//   if (pool) lease = co_await pool->checkout();
//   auto found = co_await retrieve_entities(db, openai, question, user.id, std::move(lease));
//
// Runs inside the caller's task (its searches and graph look-ups concurrently over the one
// shared connection). Dropping the awaiting caller cancels the run and returns the lease.

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/storage/db.hpp"
#include "composite_retrieval/reranking/pool.hpp"
#include "composite_retrieval/retrieved.hpp"
#include "platform/openai/client.hpp"

namespace composite_retrieval {

// The ordered result, possibly empty, or the AppError of the stage that failed (the query
// embedding's, a search's, a graph or chunk look-up's). Without a lease nothing is reranked.
boost::asio::awaitable<common::Result<std::vector<RetrievedEntity>>> retrieve_entities(
    const common::storage::db::SurrealDbClient& db, const platform::openai::Client& openai, std::string_view query,
    std::string_view user_id, std::optional<reranking::RerankerLease> lease);

}  // namespace composite_retrieval
