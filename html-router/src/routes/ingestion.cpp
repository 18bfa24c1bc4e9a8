/*
 * Binds the four ingestion routes to not_built handlers, whose template arguments name what a
 * request has to bring: a user, and for the status stream also the task query.
 */
#include "html_router/middlewares/auth_middleware.hpp"
#include "html_router/routes/forms.hpp"
#include "html_router/routes/not_built.hpp"
#include "html_router/routes/routes.hpp"

namespace html_router::routes {

Router ingestion_routes() {
    Router router;
    router.get("/ingress-form", not_built<RequireUser>());
    // The multipart reader comes with the upload page.
    router.post("/ingress-form", not_built<RequireUser>());
    router.get("/task/status-stream", not_built<RequireUser, http::Query<TaskStatusQuery>>());
    router.get("/hide-ingress-form", not_built<RequireUser>());
    return router;
}

}  // namespace html_router::routes
