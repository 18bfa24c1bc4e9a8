/*
 * Keeps one database record, reembedding:current, that holds both the pending model with its
 * dimensions and one worker's timed hold on the job. The fixed record id means at most one job can
 * be pending. A caller of request becomes the first holder, claim takes over a free or lapsed
 * hold, renew extends a hold and abandon deletes the record. Each of these tests the record inside
 * the query that changes it, so callers need no read beforehand.
 */
#include "common/storage/types/reembedding_lease.hpp"

#include <fmt/format.h>

#include "common/storage/types/query_answer.hpp"

namespace common::storage::types {

namespace {

// The lease length is the program's own number; the database's clock alone times every lease.
std::string lease_until(std::chrono::milliseconds lease) { return fmt::format("time::now() + {}ms", lease.count()); }

constexpr std::string_view kPending =
    "SELECT id, embedding_model, embedding_dimensions, worker_id FROM ONLY reembedding:current;";

// Doubled braces leave fmt as the single braces of the query; the lone pair takes the lease, so 30
// seconds gives time::now() + 30000ms.
std::string request_statement(std::chrono::milliseconds lease) {
    return fmt::format(
        "IF (SELECT VALUE id FROM ONLY reembedding:current) != NONE {{ RETURN false; }} ELSE {{ "
        "CREATE reembedding:current CONTENT {{ embedding_model: $model, embedding_dimensions: $dimensions, "
        "worker_id: $worker, lease_expires_at: {}, requested_at: time::now() }}; RETURN true; }};",
        lease_until(lease));
}

// The hold is free in three cases: no worker, no expiry, or an expiry in the past. The holder of a
// live lease matches none of them, so it gets no row here and has to use renew.
std::string claim_statement(std::chrono::milliseconds lease) {
    return fmt::format(
        "UPDATE reembedding:current SET worker_id = $worker, lease_expires_at = {} "
        "WHERE worker_id = NONE OR lease_expires_at = NONE OR lease_expires_at < time::now() RETURN AFTER;",
        lease_until(lease));
}

// Only the worker is tested, not the expiry: a holder whose lease has lapsed can still extend it
// until another worker's claim replaces worker_id.
std::string renew_statement(std::chrono::milliseconds lease) {
    return fmt::format("UPDATE reembedding:current SET lease_expires_at = {} WHERE worker_id = $worker RETURN AFTER;",
                       lease_until(lease));
}

// What a given-up run staged goes with it; a run that stopped unasked keeps it for the next.
constexpr std::string_view kAbandon =
    "BEGIN TRANSACTION;"
    "IF (SELECT VALUE worker_id FROM ONLY reembedding:current) = $worker { DELETE reembedding:current; "
    "DELETE embedding_stage; };"
    "COMMIT TRANSACTION;";

}  // namespace

asio::awaitable<Result<std::optional<ReembeddingLease>>> ReembeddingLease::pending(const db::SurrealDbClient& db) {
    auto answer = co_await db.query(kPending);
    co_return take_one<ReembeddingLease>(answer, 0);
}

asio::awaitable<Result<bool>> ReembeddingLease::request(const db::SurrealDbClient& db, std::string model,
                                                        std::uint32_t dimensions, std::string worker_id,
                                                        std::chrono::milliseconds lease) {
    surreal::Object params{
        {"model", std::move(model)}, {"dimensions", std::int64_t{dimensions}}, {"worker", std::move(worker_id)}};
    const auto text = request_statement(lease);
    auto answer = co_await db.query(text, std::move(params));
    auto created = statement_value(answer, 0);
    if (!created) co_return std::unexpected(std::move(created.error()));
    // False means a record was already there, and its model and dimensions stay as they were.
    co_return (*created)->as_bool().value_or(false);
}

asio::awaitable<Result<std::optional<ReembeddingLease>>> ReembeddingLease::claim(const db::SurrealDbClient& db,
                                                                                 std::string worker_id,
                                                                                 std::chrono::milliseconds lease) {
    const auto text = claim_statement(lease);
    surreal::Object params{{"worker", std::move(worker_id)}};
    auto answer = co_await db.query(text, std::move(params));
    co_return take_one<ReembeddingLease>(answer, 0);
}

asio::awaitable<Result<bool>> ReembeddingLease::renew(const db::SurrealDbClient& db, std::string worker_id,
                                                      std::chrono::milliseconds lease) {
    const auto text = renew_statement(lease);
    surreal::Object params{{"worker", std::move(worker_id)}};
    auto answer = co_await db.query(text, std::move(params));
    auto held = take_one<ReembeddingLease>(answer, 0);
    if (!held) co_return std::unexpected(std::move(held.error()));
    // No row means another worker_id is set or the record is gone: the caller has lost the hold,
    // which is reported as false and not as an error.
    co_return held->has_value();
}

asio::awaitable<Result<void>> ReembeddingLease::abandon(const db::SurrealDbClient& db, std::string worker_id) {
    surreal::Object params{{"worker", std::move(worker_id)}};
    auto answer = co_await db.query(kAbandon, std::move(params));
    // A caller that is not the holder deletes nothing and still gets success, since the IF body is
    // simply passed over.
    co_return expect_all_ok(answer);
}

}  // namespace common::storage::types
