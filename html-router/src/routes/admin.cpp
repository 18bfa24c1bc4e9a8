// Administration: the router checks only for a signed-in user; the handlers check for an
// administrator.

#include "html_router/middlewares/auth_middleware.hpp"
#include "html_router/routes/forms.hpp"
#include "html_router/routes/not_built.hpp"
#include "html_router/routes/routes.hpp"

namespace html_router::routes {

// Builds the router for the administration paths: four GET routes for the panel and the prompt
// dialogs, five PATCH routes for the saves. Each handler comes from not_built, given the argument
// types of its route. RequireUser stands first in each list, and a PATCH route adds the Form of
// the record it takes.
Router admin_routes() {
    using http::Form;
    Router router;
    router.get("/admin", not_built<RequireUser>());
    router.patch("/toggle-registrations", not_built<RequireUser, Form<RegistrationToggleInput>>());
    router.patch("/update-model-settings", not_built<RequireUser, Form<ModelSettingsInput>>());
    router.get("/edit-query-prompt", not_built<RequireUser>());
    router.patch("/update-query-prompt", not_built<RequireUser, Form<QueryPromptUpdateInput>>());
    router.get("/edit-ingestion-prompt", not_built<RequireUser>());
    router.patch("/update-ingestion-prompt", not_built<RequireUser, Form<IngestionPromptUpdateInput>>());
    router.get("/edit-image-prompt", not_built<RequireUser>());
    router.patch("/update-image-prompt", not_built<RequireUser, Form<ImagePromptUpdateInput>>());
    return router;
}

}  // namespace html_router::routes
