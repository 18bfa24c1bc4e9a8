// Administration: the router checks only for a signed-in user; the handlers check for an
// administrator.

#include "html_router/routes/routes.hpp"
#include "routes/admin/handlers.hpp"

namespace html_router::routes {

// Builds the table that ties each administration path and verb to its handler. The three prompts
// share one pattern: a GET shows the edit form and a PATCH to the matching update path takes the
// change. Only the panel itself is under "/admin"; the other paths carry no such prefix.
RouteTable admin_routes() {
    return {
        VELKA_PAGE_ROUTE(get, "/admin", show_admin_panel),
        VELKA_PAGE_ROUTE(patch, "/toggle-registrations", toggle_registration_status),
        VELKA_PAGE_ROUTE(patch, "/update-model-settings", update_model_settings),
        VELKA_PAGE_ROUTE(get, "/edit-query-prompt", show_edit_query_prompt),
        VELKA_PAGE_ROUTE(patch, "/update-query-prompt", patch_query_prompt),
        VELKA_PAGE_ROUTE(get, "/edit-ingestion-prompt", show_edit_ingestion_prompt),
        VELKA_PAGE_ROUTE(patch, "/update-ingestion-prompt", patch_ingestion_prompt),
        VELKA_PAGE_ROUTE(get, "/edit-image-prompt", show_edit_image_prompt),
        VELKA_PAGE_ROUTE(patch, "/update-image-prompt", patch_image_prompt),
    };
}

}  // namespace html_router::routes
