// Adding content: the ingress form and the status of its tasks.

#include "html_router/routes/routes.hpp"
#include "routes/ingestion/handlers.hpp"

namespace html_router::routes {

RouteTable ingestion_routes() {
    return {
        VELKA_PAGE_ROUTE(get, "/ingress-form", show_ingress_form),
        // The multipart reader comes with the upload page.
        VELKA_PAGE_ROUTE(post, "/ingress-form", process_ingress_form),
        VELKA_PAGE_ROUTE(get, "/task/status-stream", get_task_updates_stream),
        VELKA_PAGE_ROUTE(get, "/hide-ingress-form", hide_ingress_form),
    };
}

}  // namespace html_router::routes
