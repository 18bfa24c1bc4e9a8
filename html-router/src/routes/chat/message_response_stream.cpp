// The answer to a message, as it is produced.

#include "routes/chat/handlers.hpp"

namespace html_router::routes {

asio::awaitable<PageResult> get_response_stream(RequireUser, http::Query<ResponseStreamQuery>) { co_return not_built_page(); }

}  // namespace html_router::routes
