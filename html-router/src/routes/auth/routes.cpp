// Sign-in, sign-up and sign-out: public routes.

#include "html_router/routes/routes.hpp"
#include "routes/auth/handlers.hpp"

namespace html_router::routes {

// Maps the auth paths to their handlers; sign-in and sign-up each use one path twice, GET for the
// form and POST for its submission.
RouteTable auth_routes() {
    return {
        VELKA_PAGE_ROUTE(get, "/signout", sign_out_user),
        VELKA_PAGE_ROUTE(get, "/signin", show_signin_form),
        VELKA_PAGE_ROUTE(post, "/signin", authenticate_user),
        VELKA_PAGE_ROUTE(get, "/signup", show_signup_form),
        VELKA_PAGE_ROUTE(post, "/signup", process_signup),
    };
}

}  // namespace html_router::routes
