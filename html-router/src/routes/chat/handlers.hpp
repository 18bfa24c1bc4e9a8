#pragma once
// The handlers of the chat routes, one function per route, named as in routes.cpp.

#include "routes/page_handler.hpp"
#include "routes/chat/forms.hpp"

namespace html_router::routes {

// chat_handlers.cpp: conversations and their messages.
asio::awaitable<PageResult> show_chat_base(RequireUser user);
asio::awaitable<PageResult> new_chat_user_message(RequireUser user, http::Form<ChatMessageForm> form);
asio::awaitable<PageResult> show_existing_chat(RequireUser user, PathText id);
asio::awaitable<PageResult> new_user_message(RequireUser user, PathText id, http::Form<ChatMessageForm> form);
asio::awaitable<PageResult> delete_conversation(RequireUser user, PathText id);
asio::awaitable<PageResult> show_conversation_editing_title(RequireUser user, PathText id);
asio::awaitable<PageResult> patch_conversation_title(RequireUser user, PathText id, http::Form<ChatTitleForm> form);
asio::awaitable<PageResult> reload_sidebar(RequireUser user);
asio::awaitable<PageResult> new_chat_from_answer(RequireUser user, http::Form<NewChatFromAnswerParams> form);

// message_response_stream.cpp: the answer to a message, as it is produced.
asio::awaitable<PageResult> get_response_stream(RequireUser user, http::Query<ResponseStreamQuery> query);

// references.cpp: the references an answer cites.
asio::awaitable<PageResult> show_reference_tooltip(RequireUser user, PathText id);

}  // namespace html_router::routes
