#pragma once
// The handlers of the account routes, one function per route, named as in routes.cpp.

#include "html_router/html_state.hpp"
#include "html_router/session/auth_session.hpp"
#include "routes/page_handler.hpp"
#include "routes/account/forms.hpp"

namespace html_router::routes {

// account_page.cpp: the account page and what it changes.
asio::awaitable<PageResult> show_account_page(http::State<HtmlState> state, RequireUser user);
asio::awaitable<PageResult> issue_api_key(http::State<HtmlState> state, RequireUser user,
                                          http::Extension<session::AuthSession> auth);
asio::awaitable<PageResult> change_timezone(http::State<HtmlState> state, RequireUser user,
                                            http::Extension<session::AuthSession> auth, http::Form<TimezoneForm> form);
asio::awaitable<PageResult> delete_account(http::State<HtmlState> state, RequireUser user,
                                           http::Extension<session::AuthSession> auth);

// password.cpp: changing the password.
asio::awaitable<PageResult> show_change_password_form(RequireUser user);
asio::awaitable<PageResult> change_password(http::State<HtmlState> state, RequireUser user,
                                            http::Extension<session::AuthSession> auth,
                                            http::Form<ChangePasswordParams> form);

}  // namespace html_router::routes
