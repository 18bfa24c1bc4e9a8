#pragma once
// The handlers of the search routes, one function per route, named as in routes.cpp.

#include "html_router/html_state.hpp"
#include "routes/page_handler.hpp"
#include "routes/search/forms.hpp"

namespace html_router::routes {

// search_results.cpp: the search results.
asio::awaitable<PageResult> show_search_results(http::State<HtmlState> state, http::Query<SearchParams> query,
                                                RequireUser user);

}  // namespace html_router::routes
