/*
 * Collects the route tables into a public and a protected list; the index pages have a table in
 * each.
 */
#include "html_router/routes/routes.hpp"

namespace html_router::routes {

std::vector<RouteTable> public_route_tables() { return {index_public_routes(), auth_routes()}; }

std::vector<RouteTable> protected_route_tables() {
    return {index_routes(),   search_routes(),    account_routes(),   admin_routes(),      chat_routes(),
            content_routes(), knowledge_routes(), ingestion_routes(), scratchpad_routes()};
}

}  // namespace html_router::routes
