/*
 * Builds a router with one route, GET /search, whose endpoint comes from not_built with the user
 * and query types.
 */
#include "html_router/middlewares/auth_middleware.hpp"
#include "html_router/routes/forms.hpp"
#include "html_router/routes/not_built.hpp"
#include "html_router/routes/routes.hpp"

namespace html_router::routes {

Router search_routes() {
    Router router;
    router.get("/search", not_built<RequireUser, http::Query<SearchParams>>());
    return router;
}

}  // namespace html_router::routes
