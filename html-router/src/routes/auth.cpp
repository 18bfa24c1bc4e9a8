// Sign-in, sign-up and sign-out: public routes.

#include "html_router/routes/forms.hpp"
#include "html_router/routes/not_built.hpp"
#include "html_router/routes/routes.hpp"
#include "html_router/session/auth_session.hpp"

namespace html_router::routes {
namespace {

namespace http = platform::http;
using session::AuthSession;

// GET "/signin" and GET "/signup": a signed-in user has nothing to do there.
asio::awaitable<PageResult> show_entry_form(http::Extension<AuthSession> auth) {
    if (auth->current_user()) co_return TemplateResponse::redirect("/");
    co_return not_built_page();
}

// GET "/signout"
asio::awaitable<PageResult> sign_out_user(http::Extension<AuthSession> auth) {
    if (auth->current_user()) auth->logout();
    co_return TemplateResponse::redirect("/");
}

}  // namespace

Router auth_routes() {
    Router router;
    router.get("/signout", http::handler(sign_out_user));
    router.get("/signin", http::handler(show_entry_form));
    router.post("/signin", not_built<http::Form<SignInParams>>());
    router.get("/signup", http::handler(show_entry_form));
    router.post("/signup", not_built<http::Form<SignupParams>>());
    return router;
}

}  // namespace html_router::routes
