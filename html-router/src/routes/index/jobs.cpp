// The ingestion tasks of the dashboard.

#include "routes/index/handlers.hpp"

namespace html_router::routes {

asio::awaitable<PageResult> delete_job(RequireUser, PathText) { co_return not_built_page(); }

asio::awaitable<PageResult> show_task_archive(RequireUser) { co_return not_built_page(); }

asio::awaitable<PageResult> show_active_jobs(RequireUser) { co_return not_built_page(); }

}  // namespace html_router::routes
