/*
 * Registers the account paths with not_built as each handler; its template arguments name what a
 * route takes: RequireUser throughout, plus a form for the two PATCH routes. "/change-password"
 * appears once for GET and once for PATCH.
 */
#include "html_router/middlewares/auth_middleware.hpp"
#include "html_router/routes/forms.hpp"
#include "html_router/routes/not_built.hpp"
#include "html_router/routes/routes.hpp"

namespace html_router::routes {

Router account_routes() {
    Router router;
    router.get("/account", not_built<RequireUser>());
    router.post("/set-api-key", not_built<RequireUser>());
    router.patch("/update-timezone", not_built<RequireUser, http::Form<TimezoneForm>>());
    router.get("/change-password", not_built<RequireUser>());
    router.patch("/change-password", not_built<RequireUser, http::Form<ChangePasswordParams>>());
    router.del("/delete-account", not_built<RequireUser>());
    return router;
}

}  // namespace html_router::routes
