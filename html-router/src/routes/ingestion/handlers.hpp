#pragma once
// The handlers of the ingestion routes, one function per route, named as in routes.cpp.

#include <chrono>
#include <memory>
#include <string>

#include "common/storage/types/ingestion_task.hpp"
#include "html_router/html_state.hpp"
#include "html_router/session/auth_session.hpp"
#include "routes/ingestion/forms.hpp"
#include "routes/page_handler.hpp"

namespace html_router::routes {

// ingress_form.cpp: the ingress form. Its POST reads the multipart body itself, so a refusal
// can also reach an htmx page as an error toast.
asio::awaitable<PageResult> show_ingress_form(http::State<HtmlState> state, RequireUser user);
asio::awaitable<PageResult> process_ingress_form(http::State<HtmlState> state, RequireUser user,
                                                 http::Request& request);
asio::awaitable<PageResult> hide_ingress_form(RequireUser user);

// task_updates.cpp: the status of an ingestion task, as it changes.
inline constexpr std::chrono::milliseconds kTaskPollInterval{2000};
asio::awaitable<PageResult> get_task_updates_stream(http::State<HtmlState> state,
                                                    http::Extension<session::AuthSession> auth,
                                                    http::Query<TaskStatusQuery> query);
// "Pending", "Processing (attempt 1 of 3)", "Retry scheduled (attempt 1 of 3): <error>", …
std::string task_status_label(const common::storage::types::IngestionTask& task);
// The task's stream: "status" after every read, the closing events once the task is final.
http::Response task_status_events(std::string task_id, std::shared_ptr<const HtmlState> state,
                                  std::chrono::milliseconds poll_interval);
// A stream of one "error" event.
http::Response task_stream_error_event(std::string message);

}  // namespace html_router::routes
