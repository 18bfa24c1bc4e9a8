#pragma once
// The background re-embedding that a change of the embedding model or dimensions starts: every
// chunk and entity of every user gets a vector of the new model and length, and the change takes
// effect when all of them have one. The run holds the change's lease (ReembeddingLease) and
// renews it while it runs; a program that stops mid-run leaves the change waiting, and the next
// program to claim it finishes it.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "common/storage/db.hpp"
#include "common/storage/types/reembedding.hpp"
#include "platform/openai/client.hpp"

namespace html_router::routes {

// This program's name as a holder of the lease.
const std::string& reembedding_worker_id();

// Chunks, then entities whatever became of the chunks, then the switch when both are staged;
// failures are logged at ERROR and drop the change (the settings keep the model in force). The
// caller holds the lease as reembedding_worker_id().
boost::asio::awaitable<void> run_reembedding_task(std::shared_ptr<const common::storage::db::SurrealDbClient> db,
                                                  std::shared_ptr<const platform::openai::Client> ai, std::string model,
                                                  std::uint32_t dimensions,
                                                  common::storage::types::ReembeddingOptions options = {});

// At start-up: runs the change that waits, once its lease is free (a program that stopped
// mid-run leaves one that lapses), and ends when no change waits any more, whoever ran it.
boost::asio::awaitable<void> resume_reembedding(std::shared_ptr<const common::storage::db::SurrealDbClient> db,
                                                std::shared_ptr<const platform::openai::Client> ai,
                                                common::storage::types::ReembeddingOptions options = {});

}  // namespace html_router::routes
