/*
 * Turns a route table into a router, wrapping each endpoint so the request carries its handler's
 * name.
 */
#include "html_router/routes/route_table.hpp"

namespace html_router::routes {

namespace http = platform::http;

http::Router router_of(RouteTable table) {
    http::Router router;
    for (auto& route : table) {
        router.route(route.method, route.path,
                     [name = route.handler, endpoint = std::move(route.endpoint)](http::Request& request) {
                         // Inserted before the endpoint runs, so the name is already there during
                         // handling.
                         request.extensions().insert(MatchedHandler{name});
                         return endpoint(request);
                     });
    }
    return router;
}

}  // namespace html_router::routes
