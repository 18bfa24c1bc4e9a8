#pragma once
// The handlers of the index routes, one function per route, named as in routes.cpp.

#include "html_router/html_state.hpp"
#include "html_router/session/auth_session.hpp"
#include "routes/page_handler.hpp"

namespace html_router::routes {

// dashboard.cpp: the dashboard.
asio::awaitable<PageResult> show_dashboard(http::State<HtmlState> state, http::Extension<session::AuthSession> auth);

// jobs.cpp: the ingestion tasks of the dashboard.
asio::awaitable<PageResult> delete_job(http::State<HtmlState> state, RequireUser user, PathText id);
asio::awaitable<PageResult> show_task_archive(http::State<HtmlState> state, RequireUser user);
asio::awaitable<PageResult> show_active_jobs(http::State<HtmlState> state, RequireUser user);

// text_content.cpp: deleting a stored text from the dashboard.
asio::awaitable<PageResult> delete_text_content(http::State<HtmlState> state, RequireUser user, PathText id);

// files.cpp: stored files.
asio::awaitable<PageResult> serve_file(http::State<HtmlState> state, RequireUser user, PathText id);

}  // namespace html_router::routes
