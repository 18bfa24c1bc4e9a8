// The stored texts.

#include "html_router/routes/routes.hpp"
#include "routes/content/handlers.hpp"

namespace html_router::routes {

// Pairs the content paths with their handlers. GET, PATCH and DELETE share /content/{id}, and GET
// /content/recent fits that pattern too, so the fixed segment has to win over the parameter.
RouteTable content_routes() {
    return {
        VELKA_PAGE_ROUTE(get, "/content", show_content_page),
        VELKA_PAGE_ROUTE(get, "/content/recent", show_recent_content),
        VELKA_PAGE_ROUTE(get, "/content/{id}/read", show_content_read_modal),
        VELKA_PAGE_ROUTE(get, "/content/{id}", show_text_content_edit_form),
        VELKA_PAGE_ROUTE(patch, "/content/{id}", patch_text_content),
        VELKA_PAGE_ROUTE(delete_, "/content/{id}", delete_content),
    };
}

}  // namespace html_router::routes
