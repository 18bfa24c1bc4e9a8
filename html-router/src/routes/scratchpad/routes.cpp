// Scratchpads: notes written in place, archived, restored or ingested.

#include "html_router/routes/routes.hpp"
#include "routes/scratchpad/handlers.hpp"

namespace html_router::routes {

// On success, creating, deleting, archiving, restoring and ingesting answer with the refreshed
// main block. The modal and title routes answer with the editor, and auto-save with JSON. A
// handler's answer must keep matching what the page swaps in.
RouteTable scratchpad_routes() {
    return {
        VELKA_PAGE_ROUTE(get, "/scratchpad", show_scratchpad_page),
        VELKA_PAGE_ROUTE(post, "/scratchpad", create_scratchpad),
        VELKA_PAGE_ROUTE(get, "/scratchpad/{id}/modal", show_scratchpad_modal),
        VELKA_PAGE_ROUTE(patch, "/scratchpad/{id}/auto-save", auto_save_scratchpad),
        VELKA_PAGE_ROUTE(patch, "/scratchpad/{id}/title", update_scratchpad_title),
        VELKA_PAGE_ROUTE(delete_, "/scratchpad/{id}", delete_scratchpad),
        VELKA_PAGE_ROUTE(post, "/scratchpad/{id}/archive", archive_scratchpad),
        VELKA_PAGE_ROUTE(post, "/scratchpad/{id}/ingest", ingest_scratchpad),
        VELKA_PAGE_ROUTE(post, "/scratchpad/{id}/restore", restore_scratchpad),
    };
}

}  // namespace html_router::routes
