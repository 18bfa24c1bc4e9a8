// Signing out.

#include "routes/auth/handlers.hpp"

namespace html_router::routes {

// The session is destroyed: its record goes and the browser's next request starts afresh.
asio::awaitable<PageResult> sign_out_user(http::Extension<session::AuthSession> auth) {
    if (auth->current_user()) auth->logout();
    co_return TemplateResponse::redirect("/");
}

}  // namespace html_router::routes
