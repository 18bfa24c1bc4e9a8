/*
 * Builds an error page with status 501 and a fixed text.
 */
#include "routes/page_handler.hpp"

namespace html_router::routes {

TemplateResponse not_built_page() {
    return TemplateResponse::error(501, "Not Implemented", "This page is not available yet.");
}

}  // namespace html_router::routes
