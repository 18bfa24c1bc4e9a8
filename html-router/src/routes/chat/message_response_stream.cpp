// The answer to a message, as it is produced.
//
// The stream: "chat_message" pieces of the answer text (an "error" for each failed piece of the
// model stream), then one of "references", "empty" or "error", then "close_stream". A failure
// before streaming is one "error" and then "close_stream", so the page never reconnects into a
// loop. The model's raw text is collected beside the stream and stored as the AI message once
// the model stream ends or the client has gone (of a broken-off answer its answer text, never
// its JSON); the tail waits for that store, so a reload shows the answer whose references the
// page got.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/storage/types/conversation.hpp"
#include "common/storage/types/message.hpp"
#include "common/storage/types/system_settings.hpp"
#include "composite_retrieval/answer_format.hpp"
#include "composite_retrieval/reranking/fair_semaphore.hpp"
#include "composite_retrieval/reranking/pool.hpp"
#include "composite_retrieval/retrieve.hpp"
#include "composite_retrieval/retrieved.hpp"
#include "html_router/html_state.hpp"
#include "platform/http/server/event_stream.hpp"
#include "platform/log/log.hpp"
#include "routes/chat/answer_stream.hpp"
#include "routes/chat/handlers.hpp"
#include "routes/chat/page_data.hpp"
#include "routes/record_key.hpp"

namespace html_router::routes {
namespace {

using common::storage::types::CompleteConversation;
using common::storage::types::MessageRole;
using common::storage::types::SystemSettings;
using composite_retrieval::RetrievedEntity;
using composite_retrieval::answer_format::LLMResponseFormat;
using composite_retrieval::reranking::FairSemaphore;
using http::Event;
using http::EventSink;

constexpr std::string_view kTarget = "html_router::routes::chat::message_response_stream";

constexpr std::string_view kNotSignedIn = "You must be signed in to use this feature";
constexpr std::string_view kMessageDatabaseError = "Failed to retrieve message: database error";
constexpr std::string_view kMessageNotFound = "Message not found: the specified message does not exist";
constexpr std::string_view kAlreadyAnswered = "This message has already been answered";
constexpr std::string_view kRetrievalFailed = "Failed to retrieve knowledge entities";
constexpr std::string_view kSettingsFailed = "Failed to retrieve system settings";
constexpr std::string_view kStreamOpenFailed = "Failed to create OpenAI stream";
constexpr std::string_view kStreamItemFailed = "Stream error: the model service failed to answer";
constexpr std::string_view kReferencesFailed = "Failed to retrieve references";
constexpr std::string_view kStoreFailed = "Failed to store the answer";
constexpr std::string_view kRenderFailed = "Failed to render references";

Event close_event() { return Event::named("close_stream").data("Stream complete"); }

// Events are bound to locals before they are sent: g++ 12 destroys a temporary inside a
// co_await expression twice.
asio::awaitable<bool> send(EventSink& sink, Event event) {
    co_return co_await sink.send(std::move(event));
}

asio::awaitable<void> send_error_and_close(EventSink sink, std::string message) {
    Event error = Event::named("error").data(message);
    Event close = close_event();
    if (co_await send(sink, std::move(error))) co_await send(sink, std::move(close));
}

http::Response error_stream(std::string_view message) {
    return http::event_stream(
        [message = std::string(message)](EventSink sink) mutable {
            return send_error_and_close(std::move(sink), std::move(message));
        },
        std::nullopt);
}

// What the end of the stream gets from the store: the stored AI message, or the text of the
// "error" event that takes the references' place.
using StoredAnswer = std::expected<Message, std::string>;
using StoredAnswerChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, StoredAnswer)>;

struct AnswerJob {
    std::shared_ptr<const SurrealDbClient> db;
    std::string conversation_id;
    std::string question_id;
    std::vector<RetrievedEntity> context;  // the only entities the answer may cite
};

StoredAnswer read_answer(const AnswerJob& job, const std::string& full_text, Message& message) {
    auto format = LLMResponseFormat::deserialize(full_text);
    if (!format) {
        platform::log::error(kTarget, "Failed to parse LLM response as structured format");
        message = Message::make(job.conversation_id, MessageRole::AI, answer_text_of(full_text), std::nullopt);
        return std::unexpected(std::string(kReferencesFailed));
    }
    format->keep_references_to(job.context);
    std::vector<std::string> references;
    for (auto& reference : format->references) references.push_back(std::move(reference.reference));
    message = Message::make(job.conversation_id, MessageRole::AI, std::move(format->answer), std::move(references));
    return message;
}

// Runs on its own, so the answer is stored even when the client has left.
asio::awaitable<void> store_ai_message_task(AnswerJob job, std::string full_text,
                                            std::shared_ptr<StoredAnswerChannel> handover) {
    Message message;
    auto answer = read_answer(job, full_text, message);
    message.id = answer_message_id(job.question_id);
    if (answer) answer->id = message.id;
    auto stored = co_await job.db->store_item(message);
    if (!stored) {
        platform::log::error(kTarget, "Failed to store AI message: " + stored.error().debug());
        if (answer) answer = std::unexpected(std::string(kStoreFailed));
    } else if (answer) {
        platform::log::debug(kTarget, "Successfully stored AI message with references");
    }
    handover->try_send(boost::system::error_code(), std::move(answer));
}

// Collects the model's raw text and starts the store exactly once: when the model stream has
// ended, or when the stream is dropped because the client went away.
class AnswerCollector {
public:
    AnswerCollector(asio::any_io_executor executor, AnswerJob job, std::shared_ptr<StoredAnswerChannel> handover)
        : executor_(std::move(executor)), job_(std::move(job)), handover_(std::move(handover)) {}
    AnswerCollector(const AnswerCollector&) = delete;
    AnswerCollector& operator=(const AnswerCollector&) = delete;
    ~AnswerCollector() {
        try {
            store();
        } catch (...) {
        }
    }

    void append(std::string_view piece) { full_text_ += piece; }
    void store() {
        if (started_) return;
        started_ = true;
        asio::co_spawn(executor_, store_ai_message_task(std::move(job_), std::move(full_text_), handover_),
                       asio::detached);
    }

private:
    asio::any_io_executor executor_;
    AnswerJob job_;
    std::shared_ptr<StoredAnswerChannel> handover_;
    std::string full_text_;
    bool started_ = false;
};

asio::awaitable<Event> tail_event(std::shared_ptr<StoredAnswerChannel> handover, const TemplateEngine& templates) {
    auto [ec, answer] = co_await handover->async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return Event::named("error").data(kReferencesFailed);
    if (!answer) co_return Event::named("error").data(answer.error());
    if (answer->references && answer->references->empty()) co_return Event::named("empty");
    auto html = templates.render("chat/reference_list.html",
                                 common::storage::types::to_template(ReferenceListData{std::move(*answer)}));
    if (!html) co_return Event::named("error").data(kRenderFailed);
    co_return Event::named("references").data(*html);
}

asio::awaitable<void> answer_stream(EventSink sink, platform::openai::ChatStream model, AnswerJob job,
                                    std::shared_ptr<const TemplateEngine> templates) {
    auto executor = co_await asio::this_coro::executor;
    auto handover = std::make_shared<StoredAnswerChannel>(executor, 1);
    std::string question_id = job.question_id;
    AnswerCollector collector(executor, std::move(job), handover);
    AnswerStreamState state;
    while (auto item = co_await model.next()) {
        if (!*item) {
            platform::log::error(kTarget, "Model stream failed for message " + question_id + ": " + item->error().debug());
            Event error = Event::named("error").data(kStreamItemFailed);
            if (!co_await send(sink, std::move(error))) co_return;
            continue;
        }
        auto piece = (*item)->piece();
        if (piece.empty()) continue;
        collector.append(piece);
        auto visible = state.push_chunk(piece);
        if (visible.empty()) continue;
        Event message = Event::named("chat_message").data(visible);
        if (!co_await send(sink, std::move(message))) co_return;
    }
    collector.store();
    Event last = co_await tail_event(handover, *templates);
    Event close = close_event();
    if (co_await send(sink, std::move(last))) co_await send(sink, std::move(close));
}

}  // namespace

asio::awaitable<PageResult> get_response_stream(http::State<HtmlState> state,
                                                http::Extension<session::AuthSession> auth,
                                                http::Query<ResponseStreamQuery> query) {
    const auto& user = auth->current_user();
    if (!user) co_return error_stream(kNotSignedIn);
    const auto& message_id = query->message_id;
    const auto& db = state->db();

    if (!can_name_record(message_id)) co_return error_stream(kMessageNotFound);
    auto message = co_await db.get_item<Message>(message_id);
    if (!message) {
        platform::log::error(kTarget, "Database error retrieving message " + message_id + ": " + message.error().debug());
        co_return error_stream(kMessageDatabaseError);
    }
    if (!*message) co_return error_stream(kMessageNotFound);
    auto question = std::move(**message);

    auto complete = co_await Conversation::get_complete_conversation(question.conversation_id, user->id, db);
    if (!complete) {
        // Another user's conversation answers like a failed read: nothing tells it exists.
        platform::log::error(kTarget,
                             "Database error retrieving message " + message_id + ": " + complete.error().debug());
        co_return error_stream(kMessageDatabaseError);
    }
    auto& messages = complete->messages;
    auto answer_id = answer_message_id(question.id);
    if (std::ranges::any_of(messages, [&](const Message& m) { return m.id == answer_id; }))
        co_return error_stream(kAlreadyAnswered);
    if (!messages.empty()) messages.pop_back();

    // Unbounded, a burst of questions floods the database with their searches: under a thousand
    // at once its queue passed the client's time-out and its memory grew until it was killed.
    static const auto retrieving = FairSemaphore::make(kAnswersRetrievingAtOnce);
    auto turn = co_await retrieving->acquire();
    std::optional<composite_retrieval::reranking::RerankerLease> lease;
    if (state->reranker_pool) lease = co_await state->reranker_pool->checkout();
    auto entities =
        co_await composite_retrieval::retrieve_entities(db, *state->openai_client, question.content, user->id,
                                                        std::move(lease));
    turn = {};
    if (!entities) {
        platform::log::error(kTarget, "Retrieval failed for message " + message_id + ": " + entities.error().debug());
        co_return error_stream(kRetrievalFailed);
    }
    auto context = composite_retrieval::retrieved_entities_to_json(*entities);
    auto prompt = composite_retrieval::answer_format::create_user_message_with_history(context, messages,
                                                                                       question.content);

    auto settings = co_await SystemSettings::get_current(db);
    if (!settings) co_return error_stream(kSettingsFailed);
    auto request = composite_retrieval::answer_format::create_chat_request(std::move(prompt), *settings);

    auto model = co_await state->openai_client->chat_stream(request);
    if (!model) {
        platform::log::error(kTarget, "Failed to open the model stream for message " + message_id + ": " +
                                          model.error().debug());
        co_return error_stream(kStreamOpenFailed);
    }

    AnswerJob job{state->db_handle, question.conversation_id, question.id, std::move(*entities)};
    co_return http::event_stream(
        [model = std::move(*model), job = std::move(job), templates = state->templates](EventSink sink) mutable {
            return answer_stream(std::move(sink), std::move(model), std::move(job), std::move(templates));
        });
}

}  // namespace html_router::routes
