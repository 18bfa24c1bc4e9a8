#include "api_router/api_router.hpp"

#include "api_router/middleware_api_auth.hpp"
#include "api_router/routes/routes.hpp"

namespace api_router {

namespace http = platform::http;

http::Router build_api_router(std::shared_ptr<const ApiState> state) {
    http::Router public_routes;
    public_routes.get("/ready", http::handler(routes::readiness_check));
    public_routes.get("/live", http::handler(routes::liveness_check));

    http::Router protected_routes;
    protected_routes.post("/ingress", http::handler(routes::api_ingress));
    protected_routes.get("/categories", http::handler(routes::list_categories));
    protected_routes.body_limit(kApiBodyLimit);
    // Added after the limit, so it wraps it: the key is checked before the body is touched.
    protected_routes.route_layer(api_auth(state));

    http::Router router;
    router.merge(std::move(public_routes));
    router.merge(std::move(protected_routes));
    router.with_state<ApiState>(std::move(state));
    return router;
}

}  // namespace api_router
