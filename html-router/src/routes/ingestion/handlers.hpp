#pragma once
// The handlers of the ingestion routes, one function per route, named as in routes.cpp.

#include "routes/page_handler.hpp"
#include "routes/ingestion/forms.hpp"

namespace html_router::routes {

// ingress_form.cpp: the ingress form.
asio::awaitable<PageResult> show_ingress_form(RequireUser user);
asio::awaitable<PageResult> process_ingress_form(RequireUser user);
asio::awaitable<PageResult> hide_ingress_form(RequireUser user);

// task_updates.cpp: the status of an ingestion task, as it changes.
asio::awaitable<PageResult> get_task_updates_stream(RequireUser user, http::Query<TaskStatusQuery> query);

}  // namespace html_router::routes
