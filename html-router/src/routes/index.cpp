// The dashboard area: the dashboard itself (public, it checks the user itself), tasks, content
// deletion and stored files.

#include "html_router/middlewares/auth_middleware.hpp"
#include "html_router/routes/not_built.hpp"
#include "html_router/routes/routes.hpp"

namespace html_router::routes {
namespace {

namespace http = platform::http;
using session::AuthSession;

// GET "/": nobody signed in goes to the sign-in page.
asio::awaitable<PageResult> show_dashboard(http::Extension<AuthSession> auth) {
    if (!auth->current_user()) co_return TemplateResponse::redirect("/signin");
    co_return not_built_page();
}

}  // namespace

Router index_public_routes() {
    Router router;
    router.get("/", http::handler(show_dashboard));
    return router;
}

Router index_routes() {
    using Id = http::Path<std::string>;
    Router router;
    router.del("/jobs/{job_id}", not_built<RequireUser, Id>());
    router.get("/jobs/archive", not_built<RequireUser>());
    router.get("/active-jobs", not_built<RequireUser>());
    router.del("/text-content/{id}", not_built<RequireUser, Id>());
    router.get("/file/{id}", not_built<RequireUser, Id>());
    return router;
}

}  // namespace html_router::routes
