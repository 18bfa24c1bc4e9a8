#pragma once
// The layer that renders page handlers' TemplateResponses into answers. Full pages and blocks
// render with the template engine (a failure answers the fixed fallback page with 500); error
// pages render "errors/error.html" with the error's status, or for htmx requests become a 204
// whose "HX-Trigger" raises an error toast; redirects become 303 "Location", or for htmx 200
// "HX-Redirect". Of the handler's own headers only "HX-Push", "HX-Trigger" and "HX-Redirect"
// survive, on rendered pages and blocks. Responses without a TemplateResponse pass unchanged.

#include <boost/beast/http/fields.hpp>
#include <memory>
#include <string_view>

#include "common/utils/template_engine.hpp"
#include "platform/http/server/router.hpp"

namespace html_router::middlewares {

// 271 bytes, shown when a page cannot be rendered at all.
inline constexpr std::string_view kFallbackErrorHtml =
    "\n"
    "    <html>\n"
    "        <body>\n"
    "            <div class=\"container mx-auto p-4\">\n"
    "                <h1 class=\"text-4xl text-error\">Error</h1>\n"
    "                <p class=\"mt-4\">Sorry, something went wrong displaying this page.</p>\n"
    "            </div>\n"
    "        </body>\n"
    "    </html>\n"
    "    ";

inline constexpr std::string_view kHtmlContentType = "text/html; charset=utf-8";

// For each of "HX-Push", "HX-Trigger", "HX-Redirect" the source has, its first value replaces
// the target's.
void copy_htmx_headers(const boost::beast::http::fields& source, boost::beast::http::fields& target);

// Header values may not hold control characters other than tab.
bool valid_header_value(std::string_view value);

// True when the request carries "HX-Request", whatever its value.
bool is_htmx_request(const platform::http::Request& request);

platform::http::Middleware response_middleware(std::shared_ptr<const common::utils::template_engine::TemplateEngine> engine);

}  // namespace html_router::middlewares
