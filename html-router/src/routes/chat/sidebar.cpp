// The conversation list of the sidebar: reload, rename and delete in place. Each answer is the
// whole sidebar read afresh after the request's own change.

#include <algorithm>
#include <utility>

#include "common/storage/types/conversation.hpp"
#include "common/storage/types/user.hpp"
#include "html_router/html_state.hpp"
#include "routes/chat/handlers.hpp"
#include "routes/chat/page_data.hpp"

namespace html_router::routes {
namespace {

asio::awaitable<PageResult> sidebar(const HtmlState& state, const User& user,
                                    std::optional<std::string> edit_conversation_id = std::nullopt) {
    auto archive = co_await User::get_user_conversations(user.id, state.db());
    if (!archive) co_return std::move(archive.error());
    co_return TemplateResponse::new_template("sidebar.html",
                                             SidebarData{user, std::move(*archive), std::move(edit_conversation_id)});
}

}  // namespace

asio::awaitable<PageResult> reload_sidebar(http::State<HtmlState> state, RequireUser user) {
    co_return co_await sidebar(*state, *user);
}

asio::awaitable<PageResult> show_conversation_editing_title(http::State<HtmlState> state, RequireUser user,
                                                            PathText id) {
    auto archive = co_await User::get_user_conversations(user->id, state->db());
    if (!archive) co_return std::move(archive.error());
    bool listed = std::ranges::any_of(*archive, [&](const Conversation& conversation) {
        return conversation.id == *id && conversation.user_id == user->id;
    });
    // A missing conversation and another user's are answered alike.
    if (!listed)
        co_return TemplateResponse::error(401, "Unauthorized", "You need to be logged in to access this page.");
    co_return TemplateResponse::new_template("sidebar.html", SidebarData{*user, std::move(*archive), *id});
}

asio::awaitable<PageResult> patch_conversation_title(http::State<HtmlState> state, RequireUser user, PathText id,
                                                     http::Form<ChatTitleForm> form) {
    auto patched = co_await Conversation::patch_title(*id, user->id, std::move(form->title), state->db());
    if (!patched) co_return std::move(patched.error());
    co_return co_await sidebar(*state, *user);
}

// The conversation goes together with its messages: nothing could reach them afterwards.
asio::awaitable<PageResult> delete_conversation(http::State<HtmlState> state, RequireUser user, PathText id) {
    auto deleted = co_await Conversation::delete_with_messages(*id, user->id, state->db());
    if (!deleted) co_return std::move(deleted.error());
    co_return co_await sidebar(*state, *user);
}

}  // namespace html_router::routes
