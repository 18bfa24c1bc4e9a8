// Changing the password.

#include "common/storage/db/session_store.hpp"
#include "routes/account/account_page_data.hpp"
#include "routes/account/handlers.hpp"

namespace html_router::routes {

asio::awaitable<PageResult> show_change_password_form(RequireUser) {
    co_return TemplateResponse::new_template("auth/change_password_form.html", TemplateValue());
}

// The check of the old password and the change are one statement. Every other session of the
// user ends; this one continues under a new id.
asio::awaitable<PageResult> change_password(http::State<HtmlState> state, RequireUser user,
                                            http::Extension<session::AuthSession> auth,
                                            http::Form<ChangePasswordParams> form) {
    auto changed = co_await common::storage::types::User::patch_password(user->id, form->old_password,
                                                                         form->new_password, state->db());
    if (!changed) co_return HtmlError(std::move(changed.error()));
    auth->forget(user->id);
    auto ended = co_await state->session_store->destroy_all_for_user(user->id);
    auth->cycle_id();
    if (!ended) co_return HtmlError(std::move(ended.error()));
    // The block reads nothing, but the page around it is evaluated too.
    co_return TemplateResponse::new_partial("auth/account_settings.html", "change_password_section",
                                            AccountPageData::of(*user));
}

}  // namespace html_router::routes
