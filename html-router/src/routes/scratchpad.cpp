/*
 * Registers the scratchpad paths directly on a router, each with a not_built endpoint instead of a
 * handler of its own. The template arguments list the route's inputs: the user for every route,
 * then the id where the path has a placeholder, then the form or query if there is one.
 */
#include "html_router/middlewares/auth_middleware.hpp"
#include "html_router/routes/forms.hpp"
#include "html_router/routes/not_built.hpp"
#include "html_router/routes/routes.hpp"

namespace html_router::routes {

Router scratchpad_routes() {
    using http::Form;
    using Id = http::Path<std::string>;
    Router router;
    router.get("/scratchpad", not_built<RequireUser>());
    router.post("/scratchpad", not_built<RequireUser, Form<ScratchpadTitleForm>>());
    router.get("/scratchpad/{id}/modal", not_built<RequireUser, Id, http::Query<EditTitleQuery>>());
    router.patch("/scratchpad/{id}/auto-save", not_built<RequireUser, Id, Form<AutoSaveForm>>());
    router.patch("/scratchpad/{id}/title", not_built<RequireUser, Id, Form<ScratchpadTitleForm>>());
    router.del("/scratchpad/{id}", not_built<RequireUser, Id>());
    router.post("/scratchpad/{id}/archive", not_built<RequireUser, Id>());
    router.post("/scratchpad/{id}/ingest", not_built<RequireUser, Id>());
    router.post("/scratchpad/{id}/restore", not_built<RequireUser, Id>());
    return router;
}

}  // namespace html_router::routes
