#pragma once
// The handlers of the account routes, one function per route, named as in routes.cpp.

#include "routes/page_handler.hpp"
#include "routes/account/forms.hpp"

namespace html_router::routes {

// account_page.cpp: the account page and what it changes.
asio::awaitable<PageResult> show_account_page(RequireUser user);
asio::awaitable<PageResult> issue_api_key(RequireUser user);
asio::awaitable<PageResult> change_timezone(RequireUser user, http::Form<TimezoneForm> form);
asio::awaitable<PageResult> delete_account(RequireUser user);

// password.cpp: changing the password.
asio::awaitable<PageResult> show_change_password_form(RequireUser user);
asio::awaitable<PageResult> change_password(RequireUser user, http::Form<ChangePasswordParams> form);

}  // namespace html_router::routes
