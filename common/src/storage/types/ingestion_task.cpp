/*
 * Creates ingestion tasks, singly or in a batch, and answers simple questions about their states.
 * Both ways of creating go through make() and hand back the tasks only after the store has
 * succeeded.
 */
#include "common/storage/types/ingestion_task.hpp"

#include <fmt/format.h>

#include "common/storage/db.hpp"

namespace common::storage::types {

std::string_view display_label(TaskState state) {
    switch (state) {
        case TaskState::Succeeded: return "Completed";
        // A failed task can be claimed again while it has attempts left, hence the label.
        case TaskState::Failed: return "Retrying";
        case TaskState::DeadLetter: return "Dead Letter";
        default: return as_str(state);
    }
}

// Failed is left out because claim_next_ready still picks up such tasks; the three states here are
// not among its candidates.
bool is_terminal(TaskState state) {
    return state == TaskState::Succeeded || state == TaskState::Cancelled || state == TaskState::DeadLetter;
}

// Names the state in the caller's copy of the task, which may differ from the stored one.
AppError invalid_transition(TaskState state, std::string_view event) {
    return AppError::validation(fmt::format("Invalid task transition: {} -> {}", as_str(state), event));
}

IngestionTask IngestionTask::make(IngestionPayload content, std::string user_id) {
    auto task = new_record<IngestionTask>();
    task.content = std::move(content);
    task.user_id = std::move(user_id);
    // A claim requires a schedule that is not in the future, so a new task is ready at once.
    task.scheduled_at = task.created_at;
    return task;
}

asio::awaitable<Result<IngestionTask>> IngestionTask::create_and_add_to_db(IngestionPayload content,
                                                                           std::string user_id,
                                                                           const db::SurrealDbClient& db) {
    auto task = make(std::move(content), std::move(user_id));
    auto stored = co_await db.store_item(task);
    if (!stored) co_return std::unexpected(std::move(stored.error()));
    co_return task;
}

asio::awaitable<Result<std::vector<IngestionTask>>> IngestionTask::create_all_and_add_to_db(
    std::vector<IngestionPayload> contents, std::string user_id, const db::SurrealDbClient& db) {
    std::vector<IngestionTask> tasks;
    tasks.reserve(contents.size());
    // Each task gets its own copy of user_id, while the payloads are moved out of the list.
    for (auto& content : contents) tasks.push_back(make(std::move(content), user_id));
    // All tasks go to the database in one call, and an error there returns none of them.
    auto stored = co_await db.store_items(tasks);
    if (!stored) co_return std::unexpected(std::move(stored.error()));
    co_return tasks;
}

}  // namespace common::storage::types
