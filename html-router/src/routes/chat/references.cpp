// The references an answer cites.

#include "routes/chat/handlers.hpp"

namespace html_router::routes {

asio::awaitable<PageResult> show_reference_tooltip(RequireUser, PathText) { co_return not_built_page(); }

}  // namespace html_router::routes
