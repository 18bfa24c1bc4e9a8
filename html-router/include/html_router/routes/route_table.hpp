#pragma once
// A page area's route table: for each route its method, path and the name of the handler it
// reaches. The router built from a table records that name on the request (MatchedHandler) when
// the route matched, so a layer outside it can tell which handler answered.

#include <string_view>
#include <vector>

#include "platform/http/server/handler.hpp"
#include "platform/http/server/router.hpp"

namespace html_router::routes {

struct NamedRoute {
    platform::http::beast_http::verb method;
    std::string_view path;
    std::string_view handler;  // the handler function's own name
    platform::http::Endpoint endpoint;
};

using RouteTable = std::vector<NamedRoute>;

// In the request's extensions once a table's route matched, before the handler reads its inputs.
struct MatchedHandler {
    std::string_view name;
};

platform::http::Router router_of(RouteTable table);

}  // namespace html_router::routes

// A route to the handler function `fn`, named by that function's own name so the two cannot drift.
#define VELKA_PAGE_ROUTE(method, path, fn)                                                                \
    ::html_router::routes::NamedRoute {                                                                   \
        ::platform::http::beast_http::verb::method, path, #fn, ::platform::http::handler(fn)              \
    }
