// Changing the password.

#include "routes/account/handlers.hpp"

namespace html_router::routes {

asio::awaitable<PageResult> show_change_password_form(RequireUser) { co_return not_built_page(); }

asio::awaitable<PageResult> change_password(RequireUser, http::Form<ChangePasswordParams>) { co_return not_built_page(); }

}  // namespace html_router::routes
