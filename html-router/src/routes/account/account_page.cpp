// The account page and what it changes.

#include "common/storage/db/session_store.hpp"
#include "platform/log/log.hpp"
#include "routes/account/account_page_data.hpp"
#include "routes/account/handlers.hpp"

namespace html_router::routes {

namespace {

constexpr std::string_view kPage = "auth/account_settings.html";

}  // namespace

asio::awaitable<PageResult> show_account_page(http::State<HtmlState> state, RequireUser user) {
    auto conversations = co_await User::get_user_conversations(user->id, state->db());
    if (!conversations) co_return HtmlError(std::move(conversations.error()));
    auto data = AccountPageData::of(*user);
    data.timezones = common::storage::types::timezone_names();
    data.conversation_archive = std::move(*conversations);
    co_return TemplateResponse::new_template(kPage, data);
}

// The key itself is shown in this answer only; the record keeps its digest.
asio::awaitable<PageResult> issue_api_key(http::State<HtmlState> state, RequireUser user,
                                          http::Extension<session::AuthSession> auth) {
    auto key = co_await User::set_api_key(user->id, state->db());
    if (!key) co_return HtmlError(std::move(key.error()));
    auth->forget(user->id);
    auto data = AccountPageData::of(*user);
    data.api_key_exists = true;
    data.new_api_key = std::move(*key);
    co_return TemplateResponse::new_partial(kPage, "api_key_section", data);
}

asio::awaitable<PageResult> change_timezone(http::State<HtmlState> state, RequireUser user,
                                            http::Extension<session::AuthSession> auth, http::Form<TimezoneForm> form) {
    auto stored = co_await User::update_timezone(user->id, form->timezone, state->db());
    if (!stored) co_return HtmlError(std::move(stored.error()));
    auth->forget(user->id);
    auto data = AccountPageData::of(*user);
    data.user.timezone = std::move(*stored);
    data.timezones = common::storage::types::timezone_names();
    co_return TemplateResponse::new_partial(kPage, "timezone_section", data);
}

// Everything the account owns goes in one transaction; then every session of the account.
asio::awaitable<PageResult> delete_account(http::State<HtmlState> state, RequireUser user,
                                           http::Extension<session::AuthSession> auth) {
    auto deleted = co_await User::delete_account(user->id, state->db(), state->config);
    if (!deleted) co_return HtmlError(std::move(deleted.error()));
    // The record is gone, so another session of the account is nobody's already; removing the
    // sessions only tidies up, and its failure is logged.
    auto sessions = co_await state->session_store->destroy_all_for_user(user->id);
    if (!sessions)
        platform::log::error("html_router::routes::account::account_page",
                             "Failed to remove the sessions of a deleted account: " + sessions.error().display());
    auth->forget(user->id);
    auth->logout();
    co_return TemplateResponse::redirect("/");
}

}  // namespace html_router::routes
