// The signed-in user's own account.

#include "html_router/routes/routes.hpp"
#include "routes/account/handlers.hpp"

namespace html_router::routes {

// Binds the paths and verbs of the account to their handlers. The path "/change-password" appears
// twice: GET shows the form and PATCH applies it, so the verb decides which handler runs.
RouteTable account_routes() {
    return {
        VELKA_PAGE_ROUTE(get, "/account", show_account_page),
        VELKA_PAGE_ROUTE(post, "/set-api-key", issue_api_key),
        VELKA_PAGE_ROUTE(patch, "/update-timezone", change_timezone),
        VELKA_PAGE_ROUTE(get, "/change-password", show_change_password_form),
        VELKA_PAGE_ROUTE(patch, "/change-password", change_password),
        VELKA_PAGE_ROUTE(delete_, "/delete-account", delete_account),
    };
}

}  // namespace html_router::routes
