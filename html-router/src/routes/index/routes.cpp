// The dashboard area: the dashboard itself (public, it checks the user itself), tasks, content
// deletion and stored files.

#include "html_router/routes/routes.hpp"
#include "routes/index/handlers.hpp"

namespace html_router::routes {

RouteTable index_public_routes() {
    return {
        VELKA_PAGE_ROUTE(get, "/", show_dashboard),
    };
}

RouteTable index_routes() {
    return {
        VELKA_PAGE_ROUTE(delete_, "/jobs/{job_id}", delete_job),
        VELKA_PAGE_ROUTE(get, "/jobs/archive", show_task_archive),
        VELKA_PAGE_ROUTE(get, "/active-jobs", show_active_jobs),
        VELKA_PAGE_ROUTE(delete_, "/text-content/{id}", delete_text_content),
        VELKA_PAGE_ROUTE(get, "/file/{id}", serve_file),
    };
}

}  // namespace html_router::routes
