// The page screenshots a task's attempts stored, listed on the task's own row as each is stored,
// so a later attempt finds them even when the attempt that stored them was killed.

#include "common/storage/types/ingestion_task.hpp"
#include "common/storage/types/query_answer.hpp"
#include "ingestion_pipeline/pipeline/stages.hpp"

namespace ingestion_pipeline::pipeline {

namespace {

namespace surreal = platform::surreal;

constexpr std::string_view kRemember =
    "UPDATE type::thing($table, $id) SET screenshot_ids = array::union(screenshot_ids ?? [], [$file_id]) "
    "RETURN NONE;";
constexpr std::string_view kRemembered = "RETURN (SELECT VALUE screenshot_ids FROM type::thing($table, $id))[0] ?? [];";

}  // namespace

asio::awaitable<Result<void>> remember_screenshot(const SurrealDbClient& db, std::string task_id, std::string file_id) {
    surreal::Object params{{"table", types::IngestionTask::table_name},
                           {"id", std::move(task_id)},
                           {"file_id", std::move(file_id)}};
    auto answer = co_await db.query(kRemember, std::move(params));
    co_return types::expect_all_ok(answer);
}

asio::awaitable<Result<std::vector<std::string>>> remembered_screenshots(const SurrealDbClient& db,
                                                                         std::string task_id) {
    surreal::Object params{{"table", types::IngestionTask::table_name}, {"id", std::move(task_id)}};
    auto answer = co_await db.query(kRemembered, std::move(params));
    co_return types::take_all<std::string>(answer, 0);
}

asio::awaitable<Result<void>> release_remembered_screenshots(const SurrealDbClient& db,
                                                             const PipelineServices& services,
                                                             const types::IngestionTask& task) {
    auto listed = co_await remembered_screenshots(db, task.id);
    if (!listed) co_return std::unexpected(std::move(listed.error()));
    if (listed->empty()) co_return Result<void>{};
    // No content is left out of the check: one stored whole by an earlier attempt still shows
    // its screenshot.
    co_return co_await services.release_files(std::move(*listed), "", task.user_id);
}

}  // namespace ingestion_pipeline::pipeline
