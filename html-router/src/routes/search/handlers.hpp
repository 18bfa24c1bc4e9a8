#pragma once
// The handlers of the search routes, one function per route, named as in routes.cpp.

#include "routes/page_handler.hpp"
#include "routes/search/forms.hpp"

namespace html_router::routes {

// search_results.cpp: the search results.
asio::awaitable<PageResult> show_search_results(RequireUser user, http::Query<SearchParams> query);

}  // namespace html_router::routes
