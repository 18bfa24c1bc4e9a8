#pragma once
// Re-embedding every chunk and entity (of all users) with a new model and dimension count, while
// everything else goes on with the model, dimensions, vectors and indexes in force.
//
// 1. Staging, table by table: every vector is made and checked (length, finite components) and
//    staged in bound batches, each one transaction, in the table embedding_stage with the text it
//    was made from. The records keep their vectors and the old indexes serve searches meanwhile.
//    A run that finds vectors staged for its model and size embeds only the records whose text
//    has none (an interrupted run resumes so).
// 2. The switch, one request: one transaction moves every staged vector into its record (only
//    where the record's text is still the staged one), sets the settings' embedding model and
//    dimensions and drops the waiting change, and is refused while a row would keep an older
//    vector (written or edited during the run) or another program holds the lease; the indexes
//    at the new size are defined right after its commit, in the same request (the engine builds
//    an index defined inside a transaction from what was committed before it). Refused for rows
//    written meanwhile, those are staged in turn and the switch is tried again.
// Any failure ends the operation: AppError::Database for the database, the model's error after
// the retries, InternalError for an unusable vector (at once, a model that answers with another
// length does so every time); what was staged stays for the next run.

#include <boost/asio/awaitable.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/error.hpp"
#include "platform/openai/client.hpp"

namespace common::storage::db {
class SurrealDbClient;
}

namespace common::storage::types {

namespace asio = boost::asio;

struct ReembeddingOptions {
    // Before the first, second and third retry of an embedding request, each scaled by a fresh
    // random factor in [0, 1).
    std::array<std::chrono::milliseconds, 3> retry_waits{std::chrono::milliseconds(100), std::chrono::seconds(10),
                                                         std::chrono::seconds(1000)};
    std::size_t batch_size = 200;  // rows staged per write transaction
    // How long the run's lease (ReembeddingLease) lasts unrenewed; the run renews it every quarter.
    std::chrono::milliseconds lease{std::chrono::seconds(20)};
    // When given, set once the run is to stop (its lease passed to another program): staging
    // ends at the next row with an error, staging nothing more.
    const std::atomic<bool>* stopped = nullptr;
};

enum class ReembeddingTable { Chunks, Entities };

// Step 1 for one table (TextChunk::update_all_embeddings, KnowledgeEntity::update_all_embeddings).
asio::awaitable<Result<void>> stage_embeddings(const db::SurrealDbClient& db, const platform::openai::Client& ai,
                                               ReembeddingTable table, std::string model, std::uint32_t dimensions,
                                               ReembeddingOptions options);

enum class SwitchOutcome { Switched, LeaseLost };

// Step 2, for the run that holds the lease as `worker_id`.
asio::awaitable<Result<SwitchOutcome>> switch_embeddings(const db::SurrealDbClient& db,
                                                         const platform::openai::Client& ai, std::string model,
                                                         std::uint32_t dimensions, std::string worker_id,
                                                         ReembeddingOptions options);

}  // namespace common::storage::types
