/*
 * Builds a Router for the content paths, with each handler made by not_built. Its type arguments
 * name what a route takes from the request: RequireUser on every route, then the path id, the
 * query or the form.
 */
#include "html_router/middlewares/auth_middleware.hpp"
#include "html_router/routes/forms.hpp"
#include "html_router/routes/not_built.hpp"
#include "html_router/routes/routes.hpp"

namespace html_router::routes {

Router content_routes() {
    using Id = http::Path<std::string>;
    Router router;
    router.get("/content", not_built<RequireUser, http::Query<ContentFilterParams>>());
    router.get("/content/recent", not_built<RequireUser>());
    router.get("/content/{id}/read", not_built<RequireUser, Id>());
    router.get("/content/{id}", not_built<RequireUser, Id>());
    router.patch("/content/{id}", not_built<RequireUser, Id, http::Form<PatchTextContentParams>>());
    router.del("/content/{id}", not_built<RequireUser, Id>());
    return router;
}

}  // namespace html_router::routes
