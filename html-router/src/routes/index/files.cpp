// Stored files.

#include "routes/index/handlers.hpp"

namespace html_router::routes {

asio::awaitable<PageResult> serve_file(RequireUser, PathText) { co_return not_built_page(); }

}  // namespace html_router::routes
