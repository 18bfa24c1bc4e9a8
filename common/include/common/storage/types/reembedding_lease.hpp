#pragma once
// A change of the embedding model or dimensions that waits for its re-embedding: the one record
// reembedding:current, from the administrator's save until the run switches. It is also the
// run's lease, as ingestion tasks have theirs: a run holds it while its worker renews it, and a
// lease that lapsed (its program stopped) passes to whichever program claims it next, so at most
// one run goes on across all programs of a database.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/storage/db.hpp"
#include "common/storage/types/reembedding.hpp"
#include "common/storage/types/stored_object.hpp"

namespace common::storage::types {

namespace asio = boost::asio;

struct ReembeddingLease {
    std::string id;  // always "current"
    std::string embedding_model;
    std::uint32_t embedding_dimensions = 0;
    std::optional<std::string> worker_id;  // the program's run that holds it

    static constexpr std::string_view table_name = "reembedding";

    static constexpr auto fields() {
        using L = ReembeddingLease;
        return std::tuple{id_field<L>(), field("embedding_model", &L::embedding_model),
                          field("embedding_dimensions", &L::embedding_dimensions),
                          field("worker_id", &L::worker_id)};
    }

    // The waiting change, if any.
    static asio::awaitable<Result<std::optional<ReembeddingLease>>> pending(const db::SurrealDbClient& db);

    // A holder renews well within `lease`; a program killed mid-run hands over after it.
    static constexpr std::chrono::milliseconds kLease = ReembeddingOptions{}.lease;

    // Records the change, held by `worker_id` from the start; false (nothing written) when a
    // change waits already.
    static asio::awaitable<Result<bool>> request(const db::SurrealDbClient& db, std::string model,
                                                 std::uint32_t dimensions, std::string worker_id,
                                                 std::chrono::milliseconds lease = kLease);

    // Takes the waiting change whose lease is free or lapsed; none when there is none or another
    // worker holds it.
    static asio::awaitable<Result<std::optional<ReembeddingLease>>> claim(const db::SurrealDbClient& db,
                                                                          std::string worker_id,
                                                                          std::chrono::milliseconds lease = kLease);

    // Restarts the holder's lease; false once `worker_id` holds it no longer.
    static asio::awaitable<Result<bool>> renew(const db::SurrealDbClient& db, std::string worker_id,
                                               std::chrono::milliseconds lease = kLease);

    // Drops the change of a run that failed, and the vectors it staged, if `worker_id` still
    // holds it.
    static asio::awaitable<Result<void>> abandon(const db::SurrealDbClient& db, std::string worker_id);
};

}  // namespace common::storage::types
