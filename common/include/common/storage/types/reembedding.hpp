#pragma once
// Re-embedding every record of one table (chunks or entities, of all users) with a new model and
// dimension count, and redefining the table's vector index for that dimension.
//
// The run can be interrupted at any moment and started again, and every start of the program in
// between succeeds:
// 1. Every vector is made and checked (length, finite components), and staged in bound batches,
//    each one transaction, in the table embedding_stage; the records keep their vectors and the
//    old index serves searches meanwhile. A run that finds vectors staged for its model and size
//    embeds only the records without one.
// 2. One transaction removes the index and moves every staged vector into its record, in one
//    statement; it is refused while a record would keep a vector of another length (written
//    during the run), and those records are embedded and staged in turn.
// 3. A later transaction defines the index at the new size (start-up also defines a missing one
//    at the stored embedding_dimensions), and the stage is emptied.
// Any failure ends the operation: AppError::Database for the database, the model's error after
// the retries, InternalError for an unusable vector; what was staged stays for the next run.

#include <boost/asio/awaitable.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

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
};

// What differs between the tables: names, how a row's embedding input is selected, and the
// nouns of the log lines ("Found 3 chunks to process.").
struct ReembeddingTarget {
    std::string_view table;
    std::string_view index;
    std::string_view select_inputs;  // `id` and `input` of every row, of all users
    std::string_view log_target;
    std::string_view records;  // "text chunks"
    std::string_view one;      // "chunk"
    std::string_view many;     // "chunks"
};

// Whether the vector indexes of chunks and entities are both defined at `dimensions`: false
// while a re-embedding to that size has not finished, also one that a stop of the program cut
// short (its staged vectors wait for the next run).
asio::awaitable<Result<bool>> vector_indexes_at(const db::SurrealDbClient& db, std::uint32_t dimensions);

asio::awaitable<Result<void>> reembed_table(const db::SurrealDbClient& db, const platform::openai::Client& ai,
                                            const ReembeddingTarget& target, std::string model,
                                            std::uint32_t dimensions, ReembeddingOptions options);

}  // namespace common::storage::types
