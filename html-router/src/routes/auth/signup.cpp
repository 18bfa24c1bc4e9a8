// Signing up.

#include "platform/log/log.hpp"
#include "routes/auth/handlers.hpp"

namespace html_router::routes {

namespace {

constexpr std::string_view kLogTarget = "html_router::routes::auth::signup";

// The database's own text names addresses and record ids: it goes to the log only.
std::string refusal(const common::AppError& error) {
    // The match is on the exact message text, so rewording it where the error is raised would turn
    // this refusal into the general one below. Only this known message is shown; other Auth errors
    // also get the general text.
    if (error.kind() == common::AppError::Kind::Auth && error.message() && *error.message() == "Registration is not allowed")
        return "<p>" + error.display() + "</p>";
    return "<p>Could not create the account</p>";
}

}  // namespace

// A signed-in user has nothing to do there.
asio::awaitable<PageResult> show_signup_form(http::Extension<session::AuthSession> auth, HxBoosted boosted,
                                            InsecureHost insecure) {
    // An anonymous session user may still sign up, so only a real account is redirected.
    if (auth->current_user() && !auth->current_user()->anonymous) co_return TemplateResponse::redirect("/");
    if (boosted.present)
        co_return TemplateResponse::new_partial("auth/signup_form.html", "body", sign_in_page_context(insecure));
    co_return TemplateResponse::new_template("auth/signup_form.html", sign_in_page_context(insecure));
}

// Creates the account and signs the new user in within the same request, so no separate sign-in
// follows. On failure the session is left untouched.
asio::awaitable<PageResult> process_signup(http::State<HtmlState> state, http::Extension<session::AuthSession> auth,
                                           http::Form<SignupParams> form) {
    auto user = co_await common::storage::types::User::create_new(form->email, form->password, state->db(),
                                                                  form->timezone);
    if (!user) {
        // Logged for every kind of failure, the closed registration included, because the page
        // gets only the reduced text.
        platform::log::error(kLogTarget, user.error().debug());
        co_return html_fragment(refusal(user.error()));
    }
    auth->login(*user);
    co_return TemplateResponse::redirect("/");
}

}  // namespace html_router::routes
