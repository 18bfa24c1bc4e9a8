// The search results.

#include "routes/search/handlers.hpp"

namespace html_router::routes {

asio::awaitable<PageResult> show_search_results(RequireUser, http::Query<SearchParams>) { co_return not_built_page(); }

}  // namespace html_router::routes
