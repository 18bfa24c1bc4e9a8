// Searching the knowledge base.

#include "html_router/routes/routes.hpp"
#include "routes/search/handlers.hpp"

namespace html_router::routes {

RouteTable search_routes() {
    return {
        VELKA_PAGE_ROUTE(get, "/search", show_search_results),
    };
}

}  // namespace html_router::routes
