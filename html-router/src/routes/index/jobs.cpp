// The ingestion tasks of the dashboard.

#include "html_router/utils/text_content_preview.hpp"
#include "routes/index/handlers.hpp"
#include "routes/index/page_data.hpp"

namespace html_router::routes {

using types::IngestionPayload;
using types::IngestionTask;
using types::User;

namespace {

// Limits the text itself; the ellipsis is added on top, so a cut summary can reach 81 characters.
constexpr std::size_t kSummaryLength = 80;

// Shared by the deletion, which needs only the block to swap into the page, and by the GET route,
// which renders the whole template. The tasks are read afresh on each call, and the user's id is
// used before the user is moved into the data.
asio::awaitable<PageResult> active_jobs_section(const HtmlState& state, User user, bool block_only) {
    auto tasks = co_await User::get_unfinished_ingestion_tasks(user.id, state.db());
    if (!tasks) co_return HtmlError(std::move(tasks.error()));
    ActiveJobsData data{std::move(*tasks), std::move(user)};
    if (block_only) co_return TemplateResponse::new_partial("dashboard/active_jobs.html", "active_jobs_section", data);
    co_return TemplateResponse::new_template("dashboard/active_jobs.html", data);
}

}  // namespace

std::pair<std::string, std::string> summarize_task_content(const IngestionPayload& payload) {
    // One overload for each kind of payload: std::visit does not compile if an alternative has
    // none, so a new kind must be given a summary here.
    struct Summary {
        std::pair<std::string, std::string> operator()(const IngestionPayload::Url& url) const { return {"URL", url.url}; }
        std::pair<std::string, std::string> operator()(const IngestionPayload::File& file) const {
            return {"File", file.file_info.file_name};
        }
        std::pair<std::string, std::string> operator()(const IngestionPayload::Text& text) const {
            // The cut is empty when the text already fits. A text of 200 characters gives its
            // first 80 and the ellipsis, one of 12 comes back unchanged.
            auto cut = utils::truncate_to_length(text.text, kSummaryLength);
            return {"Text", cut ? *cut + "\u2026" : text.text};
        }
    };
    return std::visit(Summary{}, payload.value);
}

// Takes the task by value so that its strings can be moved into the row.
TaskArchiveEntry TaskArchiveEntry::from(IngestionTask task) {
    // The summary holds copies, so it stays valid while the task's own strings are moved out
    // below.
    auto [kind, summary] = summarize_task_content(task.content);
    // Designated initializers must follow the declaration order of the members, so a new field
    // goes in the same place here and in the struct.
    return TaskArchiveEntry{.id = std::move(task.id),
                            .state_label = std::string(types::display_label(task.state)),
                            .state_raw = std::string(types::as_str(task.state)),
                            .attempts = task.attempts,
                            .max_attempts = task.max_attempts,
                            .created_at = task.created_at,
                            .updated_at = task.updated_at,
                            .scheduled_at = task.scheduled_at,
                            .locked_at = task.locked_at,
                            .last_error_at = task.last_error_at,
                            .error_message = std::move(task.error_message),
                            .worker_id = std::move(task.worker_id),
                            .priority = task.priority,
                            .lease_duration_secs = task.lease_duration_secs,
                            .content_kind = std::move(kind),
                            .content_summary = std::move(summary)};
}

// DELETE "/jobs/{job_id}": whatever the task's state; another user's task is the same 401 as none.
asio::awaitable<PageResult> delete_job(http::State<HtmlState> state, RequireUser user, PathText id) {
    // A failed deletion ends here with its error; the section is read again only after one that
    // succeeded.
    auto deleted = co_await User::validate_and_delete_job(*id, user->id, state->db(), state->config);
    if (!deleted) co_return HtmlError(std::move(deleted.error()));
    co_return co_await active_jobs_section(*state, *user, true);
}

asio::awaitable<PageResult> show_task_archive(http::State<HtmlState> state, RequireUser user) {
    auto tasks = co_await User::get_all_ingestion_tasks(user->id, state->db());
    if (!tasks) co_return HtmlError(std::move(tasks.error()));
    TaskArchiveData data{*user, {}};
    data.tasks.reserve(tasks->size());
    // Rows keep the order of the read. The tasks are moved from, so they must not be used after
    // the loop.
    for (auto& task : *tasks) data.tasks.push_back(TaskArchiveEntry::from(std::move(task)));
    co_return TemplateResponse::new_template("dashboard/task_archive_modal.html", data);
}

asio::awaitable<PageResult> show_active_jobs(http::State<HtmlState> state, RequireUser user) {
    co_return co_await active_jobs_section(*state, *user, false);
}

}  // namespace html_router::routes
