// Deleting a stored text from the dashboard.

#include "routes/index/handlers.hpp"

namespace html_router::routes {

asio::awaitable<PageResult> delete_text_content(RequireUser, PathText) { co_return not_built_page(); }

}  // namespace html_router::routes
