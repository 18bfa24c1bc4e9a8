// The status of an ingestion task, as it changes.

#include "routes/ingestion/handlers.hpp"

namespace html_router::routes {

asio::awaitable<PageResult> get_task_updates_stream(RequireUser, http::Query<TaskStatusQuery>) { co_return not_built_page(); }

}  // namespace html_router::routes
