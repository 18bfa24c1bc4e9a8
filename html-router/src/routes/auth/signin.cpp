// Signing in.

#include "platform/log/log.hpp"
#include "routes/auth/handlers.hpp"

namespace html_router::routes {

namespace {

constexpr std::string_view kLogTarget = "html_router::routes::auth::signin";
// The one text for every refusal, so the page does not tell whether the email or the password was
// wrong.
constexpr std::string_view kRefused = "<p>Incorrect email or password </p>";

}  // namespace

// A signed-in user has nothing to do there.
asio::awaitable<PageResult> show_signin_form(http::Extension<session::AuthSession> auth, HxBoosted boosted,
                                            InsecureHost insecure) {
    // A session user marked anonymous counts as not signed in and still gets the form.
    if (auth->current_user() && !auth->current_user()->anonymous) co_return TemplateResponse::redirect("/");
    // A boosted htmx request already has the page around it, so only the "body" block is sent;
    // both branches use the same template and context.
    if (boosted.present)
        co_return TemplateResponse::new_partial("auth/signin_base.html", "body", sign_in_page_context(insecure));
    co_return TemplateResponse::new_template("auth/signin_base.html", sign_in_page_context(insecure));
}

// Every failure answers alike; only a database failure is logged.
asio::awaitable<PageResult> authenticate_user(http::State<HtmlState> state, http::Extension<session::AuthSession> auth,
                                              http::Form<SignInParams> form) {
    auto user = co_await common::storage::types::User::authenticate(form->email, form->password, state->db());
    if (!user) {
        if (user.error().kind() != common::AppError::Kind::Auth)
            platform::log::error(kLogTarget, "Sign-in failed: " + user.error().debug());
        co_return html_fragment(std::string(kRefused));
    }
    // A ticked checkbox without a value of its own is submitted as "on" and an unticked one is not
    // sent at all; an empty optional compares unequal, giving false.
    auth->login(*user, form->remember_me == "on");
    co_return TemplateResponse::redirect("/");
}

}  // namespace html_router::routes
