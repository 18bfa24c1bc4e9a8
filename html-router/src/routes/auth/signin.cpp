// Signing in.

#include "routes/auth/handlers.hpp"

namespace html_router::routes {

// A signed-in user has nothing to do there.
asio::awaitable<PageResult> show_signin_form(http::Extension<session::AuthSession> auth) {
    if (auth->current_user()) co_return TemplateResponse::redirect("/");
    co_return not_built_page();
}

asio::awaitable<PageResult> authenticate_user(http::Form<SignInParams>) { co_return not_built_page(); }

}  // namespace html_router::routes
