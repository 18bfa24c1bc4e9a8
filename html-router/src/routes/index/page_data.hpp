/*
 * Defines the records that the dashboard handlers fill and hand to TemplateResponse together with
 * a template name. Each record owns its values and lists them in a static fields(), which ties a
 * key to a member, so a renamed key must be changed in the template as well. Archive rows take one
 * more step: TaskArchiveEntry::from turns a stored task into a row, with summarize_task_content
 * supplying its kind and summary, and TaskArchiveData carries the finished rows.
 */
#pragma once
// The template contexts of the dashboard and its sections.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "common/storage/types/conversation.hpp"
#include "common/storage/types/ingestion_task.hpp"
#include "common/storage/types/text_content.hpp"
#include "common/storage/types/user.hpp"

namespace html_router::routes {

namespace types = common::storage::types;
using types::field;

// "dashboard/base.html".
struct IndexPageData {
    // show_dashboard fills the members by position, so their order must match its braced list.
    types::User user;
    std::vector<types::TextContent> text_contents;  // cut to previews
    types::DashboardStats stats;
    // Unfinished tasks only, from the same query that the active-jobs section uses.
    std::vector<types::IngestionTask> active_jobs;
    std::vector<types::Conversation> conversation_archive;

    // A member added above without an entry here stays out of the list.
    static constexpr auto fields() {
        return std::tuple{field("user", &IndexPageData::user), field("text_contents", &IndexPageData::text_contents),
                          field("stats", &IndexPageData::stats), field("active_jobs", &IndexPageData::active_jobs),
                          field("conversation_archive", &IndexPageData::conversation_archive)};
    }
};

// "dashboard/active_jobs.html", block "active_jobs_section".
struct ActiveJobsData {
    // Here the list comes before the user, and active_jobs_section fills the record in that order.
    std::vector<types::IngestionTask> active_jobs;
    types::User user;

    static constexpr auto fields() {
        return std::tuple{field("active_jobs", &ActiveJobsData::active_jobs), field("user", &ActiveJobsData::user)};
    }
};

// One row of the task archive: a task without its payload, owner and error code.
struct TaskArchiveEntry {
    std::string id;
    // The wording of display_label; state_raw is the as_str form of the same state.
    std::string state_label;
    std::string state_raw;
    std::uint32_t attempts = 0;
    std::uint32_t max_attempts = 0;
    types::Timestamp created_at;
    types::Timestamp updated_at;
    types::Timestamp scheduled_at;
    // This and the optionals below are taken over from the task as they are, empty where it has no
    // value.
    std::optional<types::Timestamp> locked_at;
    std::optional<types::Timestamp> last_error_at;
    std::optional<std::string> error_message;
    std::optional<std::string> worker_id;
    std::int32_t priority = 0;
    std::int64_t lease_duration_secs = 0;
    // "URL", "File" or "Text"; it comes from the same call as content_summary, so the two always
    // belong together.
    std::string content_kind;
    std::string content_summary;

    // Consumes the task: a caller that still needs it must pass a copy.
    static TaskArchiveEntry from(types::IngestionTask task);

    static constexpr auto fields() {
        using E = TaskArchiveEntry;
        return std::tuple{field("id", &E::id),
                          field("state_label", &E::state_label),
                          field("state_raw", &E::state_raw),
                          field("attempts", &E::attempts),
                          field("max_attempts", &E::max_attempts),
                          field("created_at", &E::created_at),
                          field("updated_at", &E::updated_at),
                          field("scheduled_at", &E::scheduled_at),
                          field("locked_at", &E::locked_at),
                          field("last_error_at", &E::last_error_at),
                          field("error_message", &E::error_message),
                          field("worker_id", &E::worker_id),
                          field("priority", &E::priority),
                          field("lease_duration_secs", &E::lease_duration_secs),
                          field("content_kind", &E::content_kind),
                          field("content_summary", &E::content_summary)};
    }
};

// (kind, summary) of a task's payload: "URL" and the address, "Text" and at most 80 characters
// of the text followed by "…" when cut, "File" and the uploaded name.
std::pair<std::string, std::string> summarize_task_content(const types::IngestionPayload& payload);

// "dashboard/task_archive_modal.html".
struct TaskArchiveData {
    types::User user;
    // One row for each task read, in the order of the read; empty when the user has none.
    std::vector<TaskArchiveEntry> tasks;

    static constexpr auto fields() {
        return std::tuple{field("user", &TaskArchiveData::user), field("tasks", &TaskArchiveData::tasks)};
    }
};

}  // namespace html_router::routes
