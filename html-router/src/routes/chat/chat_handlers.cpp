// Conversations and their messages.

#include "routes/chat/handlers.hpp"

namespace html_router::routes {

asio::awaitable<PageResult> show_chat_base(RequireUser) { co_return not_built_page(); }

asio::awaitable<PageResult> new_chat_user_message(RequireUser, http::Form<ChatMessageForm>) { co_return not_built_page(); }

asio::awaitable<PageResult> show_existing_chat(RequireUser, PathText) { co_return not_built_page(); }

asio::awaitable<PageResult> new_user_message(RequireUser, PathText, http::Form<ChatMessageForm>) { co_return not_built_page(); }

asio::awaitable<PageResult> delete_conversation(RequireUser, PathText) { co_return not_built_page(); }

asio::awaitable<PageResult> show_conversation_editing_title(RequireUser, PathText) { co_return not_built_page(); }

asio::awaitable<PageResult> patch_conversation_title(RequireUser, PathText, http::Form<ChatTitleForm>) { co_return not_built_page(); }

asio::awaitable<PageResult> reload_sidebar(RequireUser) { co_return not_built_page(); }

asio::awaitable<PageResult> new_chat_from_answer(RequireUser, http::Form<NewChatFromAnswerParams>) { co_return not_built_page(); }

}  // namespace html_router::routes
