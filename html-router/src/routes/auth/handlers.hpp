#pragma once
// The handlers of the auth routes, one function per route, named as in routes.cpp.

#include "html_router/html_state.hpp"
#include "html_router/session/auth_session.hpp"
#include "routes/page_handler.hpp"
#include "routes/auth/forms.hpp"
#include "routes/auth/insecure_host.hpp"

namespace html_router::routes {

// signin.cpp: signing in.
asio::awaitable<PageResult> show_signin_form(http::Extension<session::AuthSession> auth, HxBoosted boosted,
                                            InsecureHost insecure);
asio::awaitable<PageResult> authenticate_user(http::State<HtmlState> state, http::Extension<session::AuthSession> auth,
                                              http::Form<SignInParams> form);

// signup.cpp: signing up.
asio::awaitable<PageResult> show_signup_form(http::Extension<session::AuthSession> auth, HxBoosted boosted,
                                            InsecureHost insecure);
asio::awaitable<PageResult> process_signup(http::State<HtmlState> state, http::Extension<session::AuthSession> auth,
                                           http::Form<SignupParams> form);

// signout.cpp: signing out.
asio::awaitable<PageResult> sign_out_user(http::Extension<session::AuthSession> auth);

}  // namespace html_router::routes
