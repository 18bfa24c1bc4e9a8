/*
 * Wraps a ready HTML string in a 200 response marked as UTF-8.
 */
#include "routes/page_handler.hpp"

namespace html_router::routes {

http::Response html_fragment(std::string body) {
    return http::Response(http::beast_http::status::ok, "text/html; charset=utf-8", std::move(body));
}

}  // namespace html_router::routes
