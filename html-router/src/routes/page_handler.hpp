#pragma once
// What the page handlers share: the types of their inputs.

#include <boost/asio/awaitable.hpp>
#include <string>

#include "html_router/middlewares/auth_middleware.hpp"
#include "html_router/template_response.hpp"
#include "platform/http/server/handler.hpp"

namespace html_router::routes {

namespace http = platform::http;

// A single path segment such as "{id}", as text.
using PathText = http::Path<std::string>;

// Whether the request is a boosted htmx navigation (header "HX-Boosted", any value).
struct HxBoosted {
    bool present = false;
    static std::expected<HxBoosted, http::Response> from_request(http::Request& request) {
        return HxBoosted{request.header("HX-Boosted").has_value()};
    }
};

// A status-200 HTML fragment that htmx swaps in as it is (no template).
http::Response html_fragment(std::string body);

}  // namespace html_router::routes
