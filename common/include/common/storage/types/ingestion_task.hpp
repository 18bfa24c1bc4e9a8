#pragma once
// IngestionTask: one queued submission in table `ingestion_task`, the only channel between the
// places that accept submissions and the ingestion worker. Ownership of a task lives in the
// stored row alone: every state change is one conditional statement naming the state it expects
// and, while a worker holds the task, that worker's id; a change that matches no row is refused
// with invalid_transition. No lock in program memory is involved.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/storage/types/ingestion_payload.hpp"
#include "common/storage/types/stored_object.hpp"

namespace common::storage::db {
class SurrealDbClient;
}

namespace common::storage::types {

namespace asio = boost::asio;

inline constexpr std::uint32_t MAX_ATTEMPTS = 3;
inline constexpr std::int64_t DEFAULT_LEASE_SECS = 300;
inline constexpr std::int32_t DEFAULT_PRIORITY = 0;

enum class TaskState { Pending, Reserved, Processing, Succeeded, Failed, Cancelled, DeadLetter };

constexpr auto variant_names(TaskState) {
    using enum TaskState;
    return std::to_array<Variant<TaskState>>({{Pending, "Pending"},
                                              {Reserved, "Reserved"},
                                              {Processing, "Processing"},
                                              {Succeeded, "Succeeded"},
                                              {Failed, "Failed"},
                                              {Cancelled, "Cancelled"},
                                              {DeadLetter, "DeadLetter"}});
}

// The stored name: written to the database, bound into statements, handed to templates.
constexpr std::string_view as_str(TaskState state) { return variant_name(state); }
// The text shown to people ("Completed", "Retrying", "Dead Letter").
std::string_view display_label(TaskState state);
// Succeeded, Cancelled and DeadLetter are never left.
bool is_terminal(TaskState state);

// The failure recorded by the failing state changes.
struct TaskErrorInfo {
    std::optional<std::string> code;
    std::string message;
};

// The refusal of a state change: Validation "Invalid task transition: <state> -> <event>", naming
// the state of the caller's copy of the task, not the stored one.
AppError invalid_transition(TaskState state, std::string_view event);

struct IngestionTask {
    std::string id;
    Timestamp created_at;
    Timestamp updated_at;
    IngestionPayload content;
    TaskState state = TaskState::Pending;
    std::string user_id;
    std::uint32_t attempts = 0;
    std::uint32_t max_attempts = MAX_ATTEMPTS;
    Timestamp scheduled_at;
    std::optional<Timestamp> locked_at;
    std::int64_t lease_duration_secs = DEFAULT_LEASE_SECS;
    std::optional<std::string> worker_id;
    std::optional<std::string> error_code;
    std::optional<std::string> error_message;
    std::optional<Timestamp> last_error_at;
    std::int32_t priority = DEFAULT_PRIORITY;

    static constexpr std::string_view table_name = "ingestion_task";
    static constexpr auto fields() {
        return stored_object_fields<IngestionTask>(
            field("content", &IngestionTask::content), field("state", &IngestionTask::state),
            field("user_id", &IngestionTask::user_id), field("attempts", &IngestionTask::attempts),
            field("max_attempts", &IngestionTask::max_attempts), field("scheduled_at", &IngestionTask::scheduled_at),
            field("locked_at", &IngestionTask::locked_at),
            field("lease_duration_secs", &IngestionTask::lease_duration_secs),
            field("worker_id", &IngestionTask::worker_id), field("error_code", &IngestionTask::error_code),
            field("error_message", &IngestionTask::error_message),
            field("last_error_at", &IngestionTask::last_error_at), field("priority", &IngestionTask::priority));
    }
    bool operator==(const IngestionTask&) const = default;

    // A new Pending task, not yet stored: one clock reading gives created_at, updated_at and
    // scheduled_at; 0 of MAX_ATTEMPTS attempts, the default lease and priority, no lock or error.
    static IngestionTask make(IngestionPayload content, std::string user_id);

    // Makes the task and creates it under its own id; gives the task as made.
    static asio::awaitable<Result<IngestionTask>> create_and_add_to_db(IngestionPayload content, std::string user_id,
                                                                        const db::SurrealDbClient& db);

    // One task per payload, in order, all created in one transaction: a submission is queued
    // whole or not at all. Gives the tasks as made.
    static asio::awaitable<Result<std::vector<IngestionTask>>> create_all_and_add_to_db(
        std::vector<IngestionPayload> contents, std::string user_id, const db::SurrealDbClient& db);

    // True while attempts < max_attempts.
    bool can_retry() const { return attempts < max_attempts; }

    // Leases the first ready task to the worker (priority descending, then scheduled_at, then
    // created_at) and gives it as stored after the claim; none when nothing is ready. Ready: Pending
    // or Failed with attempts left, or Reserved or Processing whose lease (whole seconds since
    // locked_at) has run its length; scheduled_at not after `now`. Every claim counts an attempt,
    // a takeover of a lapsed lease too, so a task that keeps crashing its worker ends DeadLetter
    // ("Lease expired after the last attempt") instead of being claimed again; `given_up`, when
    // given, receives each task the claim so moved to DeadLetter, as stored after it.
    static asio::awaitable<Result<std::optional<IngestionTask>>> claim_next_ready(
        const db::SurrealDbClient& db, std::string worker_id, Timestamp now, std::chrono::seconds lease,
        std::vector<IngestionTask>* given_up = nullptr);

    // Reserved -> Processing for the holding worker; the lease starts anew.
    asio::awaitable<Result<IngestionTask>> mark_processing(const db::SurrealDbClient& db) const;
    // Processing -> Succeeded for the holding worker; the lock and the error fields are cleared.
    asio::awaitable<Result<IngestionTask>> mark_succeeded(const db::SurrealDbClient& db) const;
    // Processing -> Failed for the holding worker, claimable again `retry_delay` from now (30 s
    // when the delay is negative or the retry time beyond what a timestamp holds).
    asio::awaitable<Result<IngestionTask>> mark_failed(TaskErrorInfo error, std::chrono::milliseconds retry_delay,
                                                       const db::SurrealDbClient& db) const;
    // Processing -> DeadLetter for the holding worker, in one step: no Failed in between that
    // another worker could claim.
    asio::awaitable<Result<IngestionTask>> mark_dead_letter(TaskErrorInfo error, const db::SurrealDbClient& db) const;
    // Restarts the lease (locked_at = now) of the holding worker's Processing task, for a long
    // pipeline run; refused ("renew_lease") once the task is no longer the worker's.
    asio::awaitable<Result<IngestionTask>> renew_lease(const db::SurrealDbClient& db) const;
};

}  // namespace common::storage::types
