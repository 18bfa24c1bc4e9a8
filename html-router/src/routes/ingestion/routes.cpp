// Adding content: the ingress form and the status of its tasks.

#include "common/storage/types/ingestion_params.hpp"
#include "html_router/routes/routes.hpp"
#include "routes/ingestion/handlers.hpp"

namespace html_router::routes {

namespace {

// Ten files of the largest size and the form around them: under the shell's default limit a
// photo or PDF over 2 MiB could never be sent.
constexpr std::size_t kIngressFormBodyLimit = 10 * common::storage::types::kUploadFileLimit + 1'048'576;

NamedRoute with_body_limit(NamedRoute route, std::size_t limit) {
    route.endpoint = [limit, endpoint = std::move(route.endpoint)](http::Request& request) {
        request.set_body_limit(limit);
        return endpoint(request);
    };
    return route;
}

}  // namespace

RouteTable ingestion_routes() {
    return {
        VELKA_PAGE_ROUTE(get, "/ingress-form", show_ingress_form),
        with_body_limit(VELKA_PAGE_ROUTE(post, "/ingress-form", process_ingress_form), kIngressFormBodyLimit),
        VELKA_PAGE_ROUTE(get, "/task/status-stream", get_task_updates_stream),
        VELKA_PAGE_ROUTE(get, "/hide-ingress-form", hide_ingress_form),
    };
}

}  // namespace html_router::routes
