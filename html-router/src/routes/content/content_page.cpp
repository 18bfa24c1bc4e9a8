// The content page and its read view.

#include "routes/content/handlers.hpp"

namespace html_router::routes {

asio::awaitable<PageResult> show_content_page(RequireUser, http::Query<ContentFilterParams>) { co_return not_built_page(); }

asio::awaitable<PageResult> show_recent_content(RequireUser) { co_return not_built_page(); }

asio::awaitable<PageResult> show_content_read_modal(RequireUser, PathText) { co_return not_built_page(); }

}  // namespace html_router::routes
