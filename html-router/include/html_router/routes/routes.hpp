#pragma once
// The route tables of the page areas, one per area, each built in src/routes/<area>/routes.cpp.
// The tables carry no layers and no state: html_routes adds both once for the whole web interface.

#include <vector>

#include "html_router/routes/route_table.hpp"

namespace html_router::routes {

// Public.
RouteTable index_public_routes();  // GET "/"
RouteTable auth_routes();          // "/signout", "/signin", "/signup"

// Protected: reached only through the sign-in guard.
RouteTable index_routes();
RouteTable search_routes();
RouteTable account_routes();
RouteTable admin_routes();
RouteTable chat_routes();
RouteTable content_routes();
RouteTable knowledge_routes();
RouteTable ingestion_routes();
RouteTable scratchpad_routes();

// The tables html_routes mounts in front of the sign-in guard, and those behind it.
std::vector<RouteTable> public_route_tables();
std::vector<RouteTable> protected_route_tables();

}  // namespace html_router::routes
