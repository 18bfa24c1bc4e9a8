// The answer stream on the real engine with the fake model service streaming: the events, the
// stored AI message, the rulings on references, repeated answers and failures.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

#include "chat_fixture.hpp"
#include "routes/chat/answer_stream.hpp"
#include "routes/chat/handlers.hpp"

namespace html_router::testing {
namespace {

using platform::http::beast_http::verb;

// Most of these tests share one path: store a conversation and a question, script the fake model's
// chat route, read the stream to its end, and split the body into events. They then compare those
// events with the messages left in the conversation and with the requests the fake recorded. The
// script has to be in place before the stream is opened, because opening it is what sends the
// question to the model. The last tests drive the incremental answer parser and the answer id
// function directly, with no server.
class AnswerStream : public ChatApp {};

// Joins the pieces without a separator, so a test can check the whole answer without depending on
// where the stream cut it. Other events are skipped, and the result is empty when no text was
// sent.
std::string joined_chat_messages(const std::vector<SseEvent>& events) {
    std::string text;
    for (const auto& e : events)
        if (e.name == "chat_message") text += e.data;
    return text;
}

TEST_F(AnswerStream, streams_the_answer_then_references_of_the_context_only_then_closes) {
    auto conversation = store_conversation("ann");
    auto question = store_message(conversation, MessageRole::User, "tomato beds");
    // Both entities carry the question's own words, so a text match cannot tell them apart; only
    // the owner differs.
    auto mine = store_entity("ann", "Garden", "tomato beds");
    auto theirs = store_entity("bob", "Secret", "tomato beds");
    // The model names both ids, so bob's can only be missing from the result if the server drops
    // it.
    nlohmann::ordered_json answer = {{"answer", "Water \"early\"\nthen rest"},
                                     {"references", {{{"reference", mine.id}}, {{"reference", theirs.id}}}}};
    fake.script(fake_routes::kChat, streamed_answer(answer.dump()));

    auto reply = stream(question.id, ann);
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.header("Content-Type"), "text/event-stream");
    EXPECT_EQ(reply.header("Cache-Control"), "no-cache");
    EXPECT_EQ(reply.header("X-Accel-Buffering"), "no");
    auto events = events_of(reply.body);
    // Two text pieces, the references and the closing event make four. The check also keeps the
    // size() - 2 below from wrapping around.
    ASSERT_GE(events.size(), 4u) << reply.body;
    // More than one piece shows that the text arrives as it is produced, not in one block at the
    // end.
    EXPECT_GT(std::count_if(events.begin(), events.end(), [](auto& e) { return e.name == "chat_message"; }), 1);
    // The escapes as the parser keeps them: the quote bare, the line break as backslash and n.
    EXPECT_EQ(joined_chat_messages(events), "Water \"early\"\\nthen rest");
    EXPECT_EQ(events[events.size() - 2].name, "references");
    EXPECT_NE(events[events.size() - 2].data.find(mine.id), std::string::npos);
    EXPECT_EQ(events[events.size() - 2].data.find(theirs.id), std::string::npos);
    EXPECT_EQ(events.back().name, "close_stream");
    EXPECT_EQ(events.back().data, "Stream complete");

    auto messages = messages_of(conversation);
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[1].id, routes::answer_message_id(question.id));
    EXPECT_EQ(messages[1].role, MessageRole::AI);
    // The stored text is the fully decoded JSON string, with a real line break where the streamed
    // pieces carried a backslash and an n.
    EXPECT_EQ(messages[1].content, "Water \"early\"\nthen rest");
    EXPECT_EQ(messages[1].references, std::vector<std::string>{mine.id});

    // The prompt carried the question and the retrieved entity; the other user's stayed out.
    auto requests = fake.requests_to(fake_routes::kChat);
    ASSERT_EQ(requests.size(), 1u);
    // Looks for ids because the entities' text equals the question, which is in the prompt anyway.
    EXPECT_NE(requests[0].body.find(mine.id), std::string::npos);
    EXPECT_EQ(requests[0].body.find(theirs.id), std::string::npos);
    EXPECT_NE(requests[0].body.find("\"stream\":true"), std::string::npos);
}

TEST_F(AnswerStream, a_question_with_an_answer_is_not_answered_again) {
    auto conversation = store_conversation("ann");
    auto question = store_message(conversation, MessageRole::User, "anything");
    fake.script(fake_routes::kChat, streamed_answer(R"({"answer": "once", "references": []})"));
    auto first = events_of(stream(question.id, ann).body);
    // The first stream must have been read to its close before the second request, so that the
    // answer is already stored by then.
    ASSERT_EQ(names_of(first).back(), "close_stream");

    auto again = events_of(stream(question.id, ann).body);
    ASSERT_EQ(again.size(), 2u);
    EXPECT_EQ(again[0].name, "error");
    EXPECT_EQ(again[0].data, "This message has already been answered");
    EXPECT_EQ(again[1].name, "close_stream");
    EXPECT_EQ(messages_of(conversation).size(), 2u);
    // Still one request: the repeat is turned away before the model is asked.
    EXPECT_EQ(fake.requests_to(fake_routes::kChat).size(), 1u);
}

TEST_F(AnswerStream, the_history_leaves_out_the_newest_message) {
    auto conversation = store_conversation("ann");
    store_message(conversation, MessageRole::User, "first question");
    store_message(conversation, MessageRole::AI, "first answer", std::vector<std::string>{});
    auto question = store_message(conversation, MessageRole::User, "second question");
    fake.script(fake_routes::kChat, streamed_answer(R"({"answer": "ok", "references": []})"));
    events_of(stream(question.id, ann).body);
    auto requests = fake.requests_to(fake_routes::kChat);
    ASSERT_EQ(requests.size(), 1u);
    auto body = nlohmann::json::parse(requests[0].body);
    std::string prompt = body["messages"][1]["content"];
    EXPECT_NE(prompt.find("User: first question\nAI: first answer"), std::string::npos) << prompt;
    // The prefix matters: the question's bare text may stand elsewhere in the prompt, but "User: "
    // marks a line of the history.
    EXPECT_EQ(prompt.find("User: second question"), std::string::npos) << prompt;
}

struct TailCase {
    const char* name;
    std::string model_text;
    std::vector<std::string> tail;  // the events after the last chat_message
    // The data of the event just before close_stream.
    std::string tail_data;
    // Unset means the stored content is not compared; an empty string means an AI message with
    // empty content is expected.
    std::optional<std::string> stored;  // the content of an answer stored without references
    friend void PrintTo(const TailCase& c, std::ostream* os) { *os << c.name; }
};

class AnswerTail : public AnswerStream, public ::testing::WithParamInterface<TailCase> {};

TEST_P(AnswerTail, ends_with_its_tail_and_close_stream) {
    const auto& c = GetParam();
    auto conversation = store_conversation("ann");
    auto question = store_message(conversation, MessageRole::User, "q");
    fake.script(fake_routes::kChat, streamed_answer(c.model_text));
    auto events = events_of(stream(question.id, ann).body);
    std::vector<std::string> tail;
    // Selects by name and not by position, so an unexpected event between two text pieces would
    // also end up in the tail and fail the comparison.
    for (const auto& e : events)
        if (e.name != "chat_message") tail.push_back(e.name);
    EXPECT_EQ(tail, c.tail);
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[events.size() - 2].data, c.tail_data);
    auto messages = messages_of(conversation);
    // Holds for every case: even a reply that is no valid JSON leaves one AI message beside the
    // question.
    ASSERT_EQ(messages.size(), 2u);
    if (c.stored) {
        EXPECT_EQ(messages[1].content, *c.stored);
        // The references must be absent, which is not the same as an empty list.
        EXPECT_FALSE(messages[1].references.has_value());
    }
}

// Text that is no JSON is stored whole, though none of it is shown as an answer. A reply that
// breaks off keeps the part of the answer read so far, with its escapes decoded; one that breaks
// off inside the key stores an empty answer. Text after the closing brace spoils the references
// but not the answer "a". The case names become test names, so they may hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(
    Tails, AnswerTail,
    ::testing::Values(
        TailCase{"no_references", R"({"answer": "plain", "references": []})", {"empty", "close_stream"}, "", {}},
        TailCase{"plain_text", "just some prose", {"error", "close_stream"}, "Failed to retrieve references",
                 "just some prose"},
        TailCase{"broken_off", R"({"answer": "half \"way\"\nthere)", {"error", "close_stream"},
                 "Failed to retrieve references", "half \"way\"\nthere"},
        TailCase{"broken_off_before_the_answer", R"({"answer)", {"error", "close_stream"},
                 "Failed to retrieve references", ""},
        TailCase{"trailing_text", R"({"answer": "a", "references": []} more)", {"error", "close_stream"},
                 "Failed to retrieve references", "a"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AnswerStream, a_failed_store_makes_the_tail_an_error) {
    auto conversation = store_conversation("ann");
    auto question = store_message(conversation, MessageRole::User, "q");
    // A record already under the answer's id, outside this conversation: the store is refused.
    auto elsewhere = store_conversation("ann", "Other");
    auto blocker = Message::make(elsewhere.id, MessageRole::AI, "blocker", std::nullopt);
    // Replaces the id given by make, so that the answer to this question collides with the
    // blocker.
    blocker.id = routes::answer_message_id(question.id);
    ASSERT_TRUE(run(db().store_item(blocker)));
    fake.script(fake_routes::kChat, streamed_answer(R"({"answer": "lost", "references": []})"));
    auto events = events_of(stream(question.id, ann).body);
    ASSERT_GE(events.size(), 2u);
    // The same empty reference list gives an "empty" event when the store succeeds; here the error
    // takes its place.
    EXPECT_EQ(events[events.size() - 2].name, "error");
    EXPECT_EQ(events[events.size() - 2].data, "Failed to store the answer");
    EXPECT_EQ(events.back().name, "close_stream");
}

TEST_F(AnswerStream, a_refused_model_request_sends_a_generic_error_then_close_and_stores_nothing) {
    auto conversation = store_conversation("ann");
    auto question = store_message(conversation, MessageRole::User, "q");
    fake.script(fake_routes::kChat, ScriptedAnswer::error(500, "internal detail of the model service"));
    auto reply = stream(question.id, ann);
    auto events = events_of(reply.body);
    // Exactly two: a request refused at the start does not go on to the references error that a
    // broken reply gets.
    ASSERT_EQ(events.size(), 2u) << reply.body;
    EXPECT_EQ(events[0].name, "error");
    EXPECT_EQ(events[0].data, "Failed to create OpenAI stream");
    EXPECT_EQ(events[1].name, "close_stream");
    // Searches the raw body, so the detail may not leak through any part of the stream.
    EXPECT_EQ(reply.body.find("internal detail"), std::string::npos);
    EXPECT_EQ(messages_of(conversation).size(), 1u);
}

TEST_F(AnswerStream, a_model_stream_failing_midway_sends_a_generic_error_and_still_ends) {
    auto conversation = store_conversation("ann");
    auto question = store_message(conversation, MessageRole::User, "q");
    // The middle event is not JSON, yet reading goes on to the next piece. The pieces join to
    // {"answer": "partial" with no closing brace, so the answer is readable but the references are
    // not, which is why two errors follow.
    fake.script(fake_routes::kChat, ScriptedAnswer::event_stream({
                                        "data: {\"choices\":[{\"delta\":{\"content\":\"{\\\"answer\\\": \\\"par\"}}]}\n\n",
                                        "data: {not json}\n\n",
                                        "data: {\"choices\":[{\"delta\":{\"content\":\"tial\\\"\"}}]}\n\n",
                                        "data: [DONE]\n\n",
                                    }));
    auto events = events_of(stream(question.id, ann).body);
    EXPECT_EQ(joined_chat_messages(events), "partial");
    std::vector<std::string> others;
    for (const auto& e : events)
        if (e.name != "chat_message") others.push_back(e.name + ":" + e.data);
    EXPECT_EQ(others, (std::vector<std::string>{"error:Stream error: the model service failed to answer",
                                                "error:Failed to retrieve references", "close_stream:Stream complete"}));
    auto messages = messages_of(conversation);
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[1].content, "partial");
}

TEST_F(AnswerStream, a_client_that_leaves_midway_still_gets_the_text_so_far_stored_once) {
    auto conversation = store_conversation("ann");
    auto question = store_message(conversation, MessageRole::User, "q");
    // Joined, the pieces read {"answer": "so far, an object that never closes, so the text has to
    // be saved from an unfinished reply.
    fake.script(fake_routes::kChat, ScriptedAnswer::chat_stream({"{\"answer\": \"so", " far"}).hang_after_pieces());
    {
        auto client = this->client();
        client.write(verb::get, "/chat/response-stream?message_id=" + question.id, {{"Cookie", ann}}, "");
        EXPECT_EQ(client.read_head().status, 200u);
        // Waits for the second piece before leaving, so both have been sent. Of the two spaces,
        // the first belongs to the event format and the second to the text.
        EXPECT_NE(client.read_stream_until(" far").find("data:  far"), std::string::npos);
        client.close();
    }
    // The keep-alive comment (or the model's next piece) finds the connection gone.
    std::vector<Message> messages;
    // Storing happens after the client has gone, so the test polls: up to 200 rounds of 100 ms,
    // about 20 seconds, ending early once the answer appears.
    for (int i = 0; i < 200 && messages.size() < 2; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        messages = messages_of(conversation);
    }
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[1].content, "so far");
    EXPECT_FALSE(messages[1].references.has_value());
}

TEST_F(AnswerStream, a_burst_of_questions_retrieves_a_bounded_number_at_a_time) {
    // Every retrieval begins with the question's embedding, which the model service now takes
    // 400 ms to give: one answer over the bound must wait for a whole second round.
    fake.slow_down(fake_routes::kEmbeddings, std::chrono::milliseconds(400));
    const std::size_t answers = routes::kAnswersRetrievingAtOnce + 1;
    auto conversation = store_conversation("ann");
    std::vector<std::string> questions;
    // The questions are stored before the clock starts, so that this work does not count towards
    // the measured time.
    for (std::size_t i = 0; i < answers; ++i)
        questions.push_back(store_message(conversation, MessageRole::User, "question " + std::to_string(i)).id);
    auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> readers;
    std::vector<std::string> tails(answers);
    // Each thread writes only its own element of tails, which has its full size beforehand. The
    // index is captured by value because the loop goes on changing it.
    for (std::size_t i = 0; i < answers; ++i)
        readers.emplace_back([&, i] {
            auto events = events_of(stream(questions[i], ann).body);
            tails[i] = events.empty() ? "" : events.back().name;
        });
    for (auto& reader : readers) reader.join();
    // Without a bound all answers could be through in about 400 ms; the one that waits starts its
    // embedding after that and ends no earlier than 800 ms. Only a lower limit is checked, so a
    // slow machine cannot fail it.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(800));
    for (const auto& tail : tails) EXPECT_EQ(tail, "close_stream");
    EXPECT_EQ(fake.requests_to(fake_routes::kEmbeddings).size(), answers);
}

TEST_F(AnswerStream, setup_failures_send_one_error_then_close) {
    auto theirs = store_conversation("bob");
    auto their_question = store_message(theirs, MessageRole::User, "private");
    struct Case {
        std::string message_id;
        std::string cookie;
        const char* error;
    };
    // The first id does not exist; the second does, but belongs to bob while the request carries
    // ann's cookie. The two give different messages.
    const Case cases[] = {
        {"no-such-message", ann, "Message not found: the specified message does not exist"},
        {their_question.id, ann, "Failed to retrieve message: database error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message_id);
        auto events = events_of(stream(c.message_id, c.cookie).body);
        ASSERT_EQ(events.size(), 2u);
        EXPECT_EQ(events[0].name, "error");
        EXPECT_EQ(events[0].data, c.error);
        EXPECT_EQ(events[1].name, "close_stream");
    }
    EXPECT_TRUE(fake.requests_to(fake_routes::kChat).empty());
    EXPECT_EQ(messages_of(theirs).size(), 1u);
}

// The key "references" is split across chunks and its string value stays hidden; only the answer's
// text comes out, with escaped quotes made bare. The closing quote and brace add nothing, and
// sent_answer is the sum of all returned pieces.
TEST(AnswerStreamState, gives_only_the_newly_visible_answer_text) {
    routes::AnswerStreamState state;
    EXPECT_EQ(state.push_chunk("{\"refer"), "");
    EXPECT_EQ(state.push_chunk("ences\": \"x\", \"answer\": \""), "");
    EXPECT_EQ(state.push_chunk("Hé"), "Hé");
    EXPECT_EQ(state.push_chunk("llo \\\"you\\\""), "llo \"you\"");
    EXPECT_EQ(state.push_chunk("\"}"), "");
    EXPECT_EQ(state.sent_answer, "Héllo \"you\"");
}

TEST(AnswerStreamState, a_restarted_answer_continues_after_the_old_length_on_a_character_boundary) {
    routes::AnswerStreamState state;
    EXPECT_EQ(state.push_chunk("{\"answer\": \"ab\", "), "ab");
    // Lengths count in bytes: two were already sent and the new value has only one, so nothing is
    // new yet.
    EXPECT_EQ(state.push_chunk("\"answer\": \"x"), "");
    // The new text outgrows the old at byte 2, inside the two-byte é: the cut moves past it.
    EXPECT_EQ(state.push_chunk("éz"), "z");
}

// Each input gets its own state, since a state keeps the text of earlier chunks.
TEST(AnswerStreamState, plain_text_and_non_string_answers_show_nothing) {
    routes::AnswerStreamState plain;
    EXPECT_EQ(plain.push_chunk("Just prose"), "");
    routes::AnswerStreamState number;
    EXPECT_EQ(number.push_chunk("{\"answer\": 42, "), "");
}

TEST(AnswerMessageId, is_stable_uuid_shaped_and_distinct_per_question) {
    auto a = routes::answer_message_id("0b6f2a1e-0000-4000-8000-000000000001");
    EXPECT_EQ(a, routes::answer_message_id("0b6f2a1e-0000-4000-8000-000000000001"));
    EXPECT_NE(a, routes::answer_message_id("0b6f2a1e-0000-4000-8000-000000000002"));
    ASSERT_EQ(a.size(), 36u);
    EXPECT_EQ(a[8], '-');
    // In a UUID this digit is the version, and 8 is the one left for custom layouts. The digit at
    // 19 holds the variant, whose top bits 10 allow only 8, 9, a or b.
    EXPECT_EQ(a[14], '8');
    EXPECT_NE(std::string("89ab").find(a[19]), std::string::npos);
}

}  // namespace
}  // namespace html_router::testing
