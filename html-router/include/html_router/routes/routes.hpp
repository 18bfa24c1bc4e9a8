#pragma once
// The route tables of the page areas, one builder per area. The routers carry no layers and no
// state: html_routes adds both once for the whole web interface.

#include "platform/http/server/router.hpp"

namespace html_router::routes {

using platform::http::Router;

// Public.
Router index_public_routes();  // GET "/"
Router auth_routes();          // "/signout", "/signin", "/signup"

// Protected: reached only through the sign-in guard.
Router index_routes();
Router search_routes();
Router account_routes();
Router admin_routes();
Router chat_routes();
Router content_routes();
Router knowledge_routes();
Router ingestion_routes();
Router scratchpad_routes();

}  // namespace html_router::routes
