// Conversations and their messages.

#include <utility>

#include "common/storage/types/conversation.hpp"
#include "common/storage/types/message.hpp"
#include "common/storage/types/user.hpp"
#include "html_router/html_state.hpp"
#include "routes/chat/handlers.hpp"
#include "routes/chat/owned_conversation.hpp"
#include "routes/chat/page_data.hpp"

namespace html_router::routes {
namespace {

using common::AppError;
using common::storage::types::MessageRole;

// Fixed starting titles: neither creating handler derives a title from the question.
constexpr std::string_view kNewChatTitle = "New chat";
constexpr std::string_view kChatFromAnswerTitle = "Test";

// Adds the header that makes htmx put the conversation's own address in the browser's address bar,
// so a reload after posting opens that conversation through show_existing_chat.
http::Response with_push(TemplateResponse page, const std::string& conversation_id) {
    auto response = into_response(std::move(page));
    response.set_header("HX-Push", "/chat/" + conversation_id);
    return response;
}

}  // namespace

asio::awaitable<PageResult> show_chat_base(http::State<HtmlState> state, RequireUser user) {
    auto archive = co_await User::get_user_conversations(user->id, state->db());
    if (!archive) co_return std::move(archive.error());
    // Same template as an existing chat, but with no messages and no conversation; only the user
    // and the sidebar's archive are filled in.
    co_return TemplateResponse::new_template(
        "chat/base.html", ChatPageData{*user, {}, std::nullopt, std::move(*archive)});
}

asio::awaitable<PageResult> show_existing_chat(PathText id, http::State<HtmlState> state, RequireUser user) {
    auto archive = co_await User::get_user_conversations(user->id, state->db());
    if (!archive) co_return std::move(archive.error());
    // The user id goes into the lookup, so the handler needs no ownership check of its own. A
    // failure here ends the request although the archive was already read.
    auto complete = co_await Conversation::get_complete_conversation(*id, user->id, state->db());
    if (!complete) co_return std::move(complete.error());
    co_return TemplateResponse::new_template(
        "chat/base.html", ChatPageData{*user, std::move(complete->messages), std::move(complete->conversation),
                                       std::move(*archive)});
}

// The guard has already turned visitors away; this handler still reads the session's user itself.
asio::awaitable<PageResult> new_chat_user_message(http::State<HtmlState> state,
                                                  http::Extension<session::AuthSession> auth,
                                                  http::Form<ChatMessageForm> form) {
    const auto& user = auth->current_user();
    if (!user) {
        // 303 makes the browser follow with a GET, so the posted form is not sent again to "/".
        auto redirect = http::Response::empty(http::beast_http::status::see_other);
        redirect.set_header(http::beast_http::field::location, "/");
        co_return redirect;
    }
    auto conversation = Conversation::make(user->id, std::string(kNewChatTitle));
    auto question = Message::make(conversation.id, MessageRole::User, std::move(form->content), std::nullopt);
    // The conversation is stored before the question that refers to it: if this write fails, no
    // question is left pointing at a missing conversation.
    auto stored = co_await state->db().store_item(conversation);
    if (!stored) co_return std::move(stored.error());
    auto stored_question = co_await state->db().store_item(question);
    if (!stored_question) co_return std::move(stored_question.error());
    // Copied first because the conversation is moved in the same call that needs its id, and the
    // order in which arguments are evaluated is unspecified.
    auto id = conversation.id;
    co_return with_push(TemplateResponse::new_template("chat/new_chat_first_response.html",
                                                       NewChatFirstResponseData{std::move(question),
                                                                                std::move(conversation)}),
                        id);
}

// Adds a question to an existing conversation. Only the question is stored here; the page returned
// carries it, and the answer is produced by a separate request to get_response_stream, which takes
// the message id.
asio::awaitable<PageResult> new_user_message(PathText id, http::State<HtmlState> state, RequireUser user,
                                             http::Form<ChatMessageForm> form) {
    // Loaded before anything is written, so a question cannot be added to a conversation that is
    // missing or belongs to someone else.
    auto conversation = co_await load_own_conversation(*id, user->id, state->db(), "Conversation was not found");
    if (!conversation) co_return std::move(conversation.error());
    auto question = Message::make(conversation->id, MessageRole::User, std::move(form->content), std::nullopt);
    auto stored = co_await state->db().store_item(question);
    if (!stored) co_return std::move(stored.error());
    // The conversation is not moved into the page here, so its id can be passed directly, unlike
    // in the handlers that create one.
    co_return with_push(
        TemplateResponse::new_template("chat/streaming_response.html", StreamingResponseData{std::move(question)}),
        conversation->id);
}

// Turns a question and an answer that already exist into a stored conversation and shows it as a
// full chat page. No model is asked: both texts and the references come from the form.
asio::awaitable<PageResult> new_chat_from_answer(http::State<HtmlState> state, RequireUser user,
                                                 http::Form<NewChatFromAnswerParams> form) {
    auto conversation = Conversation::make(user->id, std::string(kChatFromAnswerTitle));
    // The question first, so it is never later than the answer in the conversation's order.
    auto question = Message::make(conversation.id, MessageRole::User, std::move(form->user_query), std::nullopt);
    // The references are always set, even when the list is empty, whereas a question carries
    // nullopt.
    auto answer = Message::make(conversation.id, MessageRole::AI, std::move(form->llm_response),
                                std::move(form->references));
    const auto& db = state->db();
    auto stored = co_await db.store_item(conversation);
    if (!stored) co_return std::move(stored.error());
    // Each write is awaited and checked before the next starts, so the first failure stops the
    // rest and its error becomes the response.
    auto stored_answer = co_await db.store_item(answer);
    if (!stored_answer) co_return std::move(stored_answer.error());
    auto stored_question = co_await db.store_item(question);
    if (!stored_question) co_return std::move(stored_question.error());
    // Read after the writes, so the sidebar list can already include the new conversation.
    auto archive = co_await User::get_user_conversations(user->id, db);
    if (!archive) co_return std::move(archive.error());
    auto id = conversation.id;
    // Assembled in reading order from the objects at hand instead of being read back. Using
    // push_back lets both messages be moved; an initializer list would copy them.
    std::vector<Message> history;
    history.push_back(std::move(question));
    history.push_back(std::move(answer));
    co_return with_push(TemplateResponse::new_template("chat/base.html",
                                                       ChatPageData{*user, std::move(history), std::move(conversation),
                                                                    std::move(*archive)}),
                        id);
}

}  // namespace html_router::routes
