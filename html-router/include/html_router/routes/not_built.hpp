#pragma once
// Page routes whose pages are not part of the program yet: they read their inputs as the finished
// page will (so the sign-in guard and the form refusals already hold) and answer the error page
// with 501, or an error toast for htmx requests.

#include <boost/asio/awaitable.hpp>

#include "html_router/template_response.hpp"
#include "platform/http/server/handler.hpp"

namespace html_router::routes {

TemplateResponse not_built_page();

template <class... Inputs>
platform::http::Endpoint not_built() {
    return platform::http::handler([](Inputs...) -> boost::asio::awaitable<PageResult> { co_return not_built_page(); });
}

}  // namespace html_router::routes
