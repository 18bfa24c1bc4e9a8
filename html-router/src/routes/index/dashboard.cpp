// The dashboard.

#include "routes/index/handlers.hpp"

namespace html_router::routes {

// GET "/": nobody signed in goes to the sign-in page.
asio::awaitable<PageResult> show_dashboard(http::Extension<session::AuthSession> auth) {
    if (!auth->current_user()) co_return TemplateResponse::redirect("/signin");
    co_return not_built_page();
}

}  // namespace html_router::routes
