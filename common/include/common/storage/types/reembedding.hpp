#pragma once
// Re-embedding every record of one table (chunks or entities, of all users) with a new model and
// dimension count, and redefining the table's vector index for that dimension.
//
// Every vector is made and checked (length, finite components) before anything is written. The
// writes bind every id and vector and go in batches, each one transaction, the first of which also
// removes the vector index; the index is defined with the new dimension once every batch is
// committed. A write that fails ends the operation with AppError::Database; batches already
// committed stay, and the index stays removed until a later run completes.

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
    std::size_t batch_size = 200;  // rows per write transaction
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

asio::awaitable<Result<void>> reembed_table(const db::SurrealDbClient& db, const platform::openai::Client& ai,
                                            const ReembeddingTarget& target, std::string model,
                                            std::uint32_t dimensions, ReembeddingOptions options);

}  // namespace common::storage::types
