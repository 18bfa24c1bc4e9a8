// The queue's statements. Each is one conditional statement; the database decides who holds a
// task.

#include <fmt/format.h>

#include <limits>

#include "common/storage/db.hpp"
#include "common/storage/types/ingestion_task.hpp"
#include "platform/log/log.hpp"

namespace common::storage::types {

namespace {

namespace log = platform::log;
using namespace std::chrono_literals;

constexpr std::string_view kLogTarget = "common::storage::types::ingestion_task";

// The assignments run in order and each sees the ones before it: `state` is decided on the
// attempts counted before this claim, and everything after it asks whether the claim has just
// given the task up. A takeover of a lapsed lease counts an attempt like any other claim, so a
// task that keeps crashing its worker runs out of attempts.
// The engine's planner uses no index for a condition that compares two fields of the row, and
// with one in the WHERE it reads every task ever queued: the inner selection narrows by the
// indexed state and schedule, the outer one checks attempts and leases on what is left.
constexpr std::string_view kClaim =
    "UPDATE (SELECT * FROM (SELECT * FROM type::table($table) WHERE state IN $candidate_states "
    "AND scheduled_at <= $now) "
    "WHERE (attempts < max_attempts OR state IN $sticky_states) "
    "AND (locked_at = NONE OR time::unix($now) - time::unix(locked_at) >= lease_duration_secs) "
    "ORDER BY priority DESC, scheduled_at ASC, created_at ASC LIMIT 1) SET "
    "state = IF attempts >= max_attempts THEN $dead_state ELSE $reserved_state END, "
    "attempts = IF state = $dead_state THEN attempts ELSE attempts + 1 END, "
    "locked_at = IF state = $dead_state THEN NONE ELSE $now END, "
    "worker_id = IF state = $dead_state THEN NONE ELSE $worker_id END, "
    "lease_duration_secs = IF state = $dead_state THEN lease_duration_secs ELSE $lease_secs END, "
    "scheduled_at = IF state = $dead_state THEN $now ELSE scheduled_at END, "
    "error_code = IF state = $dead_state THEN NONE ELSE error_code END, "
    "error_message = IF state = $dead_state THEN $lapsed_message ELSE error_message END, "
    "last_error_at = IF state = $dead_state THEN $now ELSE last_error_at END, "
    "updated_at = $now RETURN *;";

constexpr std::string_view kLapsedMessage = "Lease expired after the last attempt";

// Each claim gives up at most one task; past this many in one call the worker's next poll
// carries on.
constexpr int kMaxGivenUpPerClaim = 16;

constexpr std::string_view kStartProcessing =
    "UPDATE type::thing($table, $id) SET state = $processing, updated_at = $now, locked_at = $now "
    "WHERE state = $reserved AND worker_id = $worker_id RETURN *;";

constexpr std::string_view kComplete =
    "UPDATE type::thing($table, $id) SET state = $succeeded, updated_at = $now, locked_at = NONE, "
    "worker_id = NONE, scheduled_at = $now, error_code = NONE, error_message = NONE, last_error_at = NONE "
    "WHERE state = $processing AND worker_id = $worker_id RETURN *;";

constexpr std::string_view kFail =
    "UPDATE type::thing($table, $id) SET state = $failed, updated_at = $now, locked_at = NONE, "
    "worker_id = NONE, scheduled_at = $retry_at, error_code = $error_code, error_message = $error_message, "
    "last_error_at = $now WHERE state = $processing AND worker_id = $worker_id RETURN *;";

constexpr std::string_view kDeadLetter =
    "UPDATE type::thing($table, $id) SET state = $dead, updated_at = $now, locked_at = NONE, "
    "worker_id = NONE, scheduled_at = $now, error_code = $error_code, error_message = $error_message, "
    "last_error_at = $now WHERE state = $processing AND worker_id = $worker_id RETURN *;";

constexpr std::string_view kRenewLease =
    "UPDATE type::thing($table, $id) SET locked_at = $now WHERE state = $processing AND worker_id = $worker_id "
    "RETURN *;";

surreal::Value state_name(TaskState state) { return std::string(as_str(state)); }

surreal::Value state_names(std::initializer_list<TaskState> states) {
    surreal::Array out;
    for (auto state : states) out.push_back(state_name(state));
    return out;
}

surreal::Value optional_text(const std::optional<std::string>& text) {
    return text ? surreal::Value(*text) : surreal::Value::none();
}

// The parameters every mark binds: the table, the task, its holder and one clock reading.
surreal::Object mark_params(const IngestionTask& task, Timestamp now) {
    surreal::Object params;
    params.append("table", std::string(IngestionTask::table_name));
    params.append("id", task.id);
    params.append("worker_id", task.worker_id.value_or(""));
    params.append("now", serialize_datetime(now));
    return params;
}

void bind_error(surreal::Object& params, const TaskErrorInfo& error) {
    params.append("error_code", optional_text(error.code));
    params.append("error_message", error.message);
}

// One conditional update; no row means the stored task was not as the caller's copy says.
asio::awaitable<Result<IngestionTask>> transition(const db::SurrealDbClient& db, std::string_view text,
                                                  surreal::Object params, TaskState from, std::string_view event) {
    auto answer = co_await db.query(std::string(text), std::move(params));
    auto row = take_one<IngestionTask>(answer, 0);
    if (!row) co_return std::unexpected(std::move(row.error()));
    if (!*row) co_return std::unexpected(invalid_transition(from, event));
    co_return std::move(**row);
}

// Now plus the delay; a delay the timestamp cannot carry (or a negative one) becomes 30 s.
Timestamp retry_time(Timestamp now, std::chrono::milliseconds delay) {
    auto room = std::chrono::duration_cast<std::chrono::milliseconds>(Timestamp::max() - now);
    if (delay < 0ms || delay > room) delay = 30s;
    return now + delay;
}

}  // namespace

asio::awaitable<Result<std::optional<IngestionTask>>> IngestionTask::claim_next_ready(
    const db::SurrealDbClient& db, std::string worker_id, Timestamp now, std::chrono::seconds lease,
    std::vector<IngestionTask>* given_up) {
    for (int round = 0; round < kMaxGivenUpPerClaim; ++round) {
        surreal::Object params;
        params.append("table", std::string(table_name));
        params.append("candidate_states", state_names({TaskState::Pending, TaskState::Failed, TaskState::Reserved,
                                                       TaskState::Processing}));
        params.append("sticky_states", state_names({TaskState::Reserved, TaskState::Processing}));
        params.append("reserved_state", state_name(TaskState::Reserved));
        params.append("dead_state", state_name(TaskState::DeadLetter));
        params.append("now", serialize_datetime(now));
        params.append("worker_id", worker_id);
        params.append("lease_secs", static_cast<std::int64_t>(lease.count()));
        params.append("lapsed_message", std::string(kLapsedMessage));
        auto answer = co_await db.query(kClaim, std::move(params));
        auto row = take_one<IngestionTask>(answer, 0);
        if (!row) co_return std::unexpected(std::move(row.error()));
        if (!*row || (*row)->state != TaskState::DeadLetter) co_return std::move(*row);
        log::warn(kLogTarget, "Task given up: its worker's lease expired after the last attempt",
                  {{"task_id", (*row)->id}, {"attempts", (*row)->attempts}});
        if (given_up) given_up->push_back(std::move(**row));
    }
    co_return std::nullopt;
}

asio::awaitable<Result<IngestionTask>> IngestionTask::mark_processing(const db::SurrealDbClient& db) const {
    auto params = mark_params(*this, utc_now());
    params.append("processing", state_name(TaskState::Processing));
    params.append("reserved", state_name(TaskState::Reserved));
    co_return co_await transition(db, kStartProcessing, std::move(params), state, "start_processing");
}

asio::awaitable<Result<IngestionTask>> IngestionTask::mark_succeeded(const db::SurrealDbClient& db) const {
    auto params = mark_params(*this, utc_now());
    params.append("succeeded", state_name(TaskState::Succeeded));
    params.append("processing", state_name(TaskState::Processing));
    co_return co_await transition(db, kComplete, std::move(params), state, "succeed");
}

asio::awaitable<Result<IngestionTask>> IngestionTask::mark_failed(TaskErrorInfo error,
                                                                  std::chrono::milliseconds retry_delay,
                                                                  const db::SurrealDbClient& db) const {
    auto now = utc_now();
    auto params = mark_params(*this, now);
    params.append("failed", state_name(TaskState::Failed));
    params.append("processing", state_name(TaskState::Processing));
    params.append("retry_at", serialize_datetime(retry_time(now, retry_delay)));
    bind_error(params, error);
    co_return co_await transition(db, kFail, std::move(params), state, "fail");
}

asio::awaitable<Result<IngestionTask>> IngestionTask::mark_dead_letter(TaskErrorInfo error,
                                                                       const db::SurrealDbClient& db) const {
    auto params = mark_params(*this, utc_now());
    params.append("dead", state_name(TaskState::DeadLetter));
    params.append("processing", state_name(TaskState::Processing));
    bind_error(params, error);
    co_return co_await transition(db, kDeadLetter, std::move(params), state, "deadletter");
}

asio::awaitable<Result<IngestionTask>> IngestionTask::renew_lease(const db::SurrealDbClient& db) const {
    auto params = mark_params(*this, utc_now());
    params.append("processing", state_name(TaskState::Processing));
    co_return co_await transition(db, kRenewLease, std::move(params), state, "renew_lease");
}

}  // namespace common::storage::types
