#pragma once
// The handlers of the chat routes, one function per route, named as in routes.cpp.

#include "html_router/html_state.hpp"
#include "html_router/session/auth_session.hpp"
#include "routes/page_handler.hpp"
#include "routes/chat/forms.hpp"

namespace html_router::routes {

// chat_handlers.cpp: the chat pages and posting questions.
asio::awaitable<PageResult> show_chat_base(http::State<HtmlState> state, RequireUser user);
asio::awaitable<PageResult> show_existing_chat(PathText id, http::State<HtmlState> state, RequireUser user);
asio::awaitable<PageResult> new_chat_user_message(http::State<HtmlState> state,
                                                  http::Extension<session::AuthSession> auth,
                                                  http::Form<ChatMessageForm> form);
asio::awaitable<PageResult> new_user_message(PathText id, http::State<HtmlState> state, RequireUser user,
                                             http::Form<ChatMessageForm> form);
asio::awaitable<PageResult> new_chat_from_answer(http::State<HtmlState> state, RequireUser user,
                                                 http::Form<NewChatFromAnswerParams> form);

// sidebar.cpp: the conversation list, renamed and deleted in place.
asio::awaitable<PageResult> reload_sidebar(http::State<HtmlState> state, RequireUser user);
asio::awaitable<PageResult> show_conversation_editing_title(http::State<HtmlState> state, RequireUser user,
                                                            PathText id);
asio::awaitable<PageResult> patch_conversation_title(http::State<HtmlState> state, RequireUser user, PathText id,
                                                     http::Form<ChatTitleForm> form);
asio::awaitable<PageResult> delete_conversation(http::State<HtmlState> state, RequireUser user, PathText id);

// message_response_stream.cpp: the answer to a message, as it is produced. It reads the
// session's user itself and answers a visitor with an "error" event. At most
// kAnswersRetrievingAtOnce answers of the process retrieve at a time; the others wait their turn.
inline constexpr std::size_t kAnswersRetrievingAtOnce = 16;
asio::awaitable<PageResult> get_response_stream(http::State<HtmlState> state,
                                                http::Extension<session::AuthSession> auth,
                                                http::Query<ResponseStreamQuery> query);

// references.cpp: the references an answer cites.
asio::awaitable<PageResult> show_reference_tooltip(http::State<HtmlState> state, RequireUser user, PathText id);

}  // namespace html_router::routes
