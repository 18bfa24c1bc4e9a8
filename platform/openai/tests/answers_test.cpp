/*
 * Checks what a Client call yields for scripted answers: the decoded values on success, and the
 * kind, message and status of the Error on failure. A test queues an answer on a route of
 * FakeModelService, points a Client at the fake's base_url and runs the coroutine to its end with
 * run_sync. The table tests build a new fake and client for each case, so a script left over from
 * one case cannot answer the next.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "platform/openai/client.hpp"
#include "testing/closed_port.hpp"
#include "testing/fake_model_service.hpp"
#include "testing/run_sync.hpp"

namespace platform::openai {
namespace {

using namespace std::chrono_literals;
using ::testing::FakeModelService;
using ::testing::run_sync;
using ::testing::ScriptedAnswer;
namespace routes = ::testing::fake_routes;

// The 300 ms request limit lies well under the 1200 ms bound and the 1500 ms delay used below, so
// a call that waits too long is told apart from one that gives up in time.
ClientOptions short_timeouts() {
    ClientOptions o;
    o.connect_timeout = 500ms;
    o.request_timeout = 300ms;
    o.stream_silence_timeout = 200ms;
    return o;
}

const ChatRequest kQuestion{"m", {ChatMessage::user("q")}, std::nullopt};

// Empty and null content must stay apart: the first gives "", the second nullopt. An answer
// without choices also gives nullopt, so the number of choices is compared as well.
TEST(Answers, chat_answers_read_content_refusal_and_missing_choices) {
    struct Case {
        const char* name;
        ScriptedAnswer answer;
        std::size_t choices;
        std::optional<std::string> content;
        std::optional<std::string> refusal;
    };
    Case cases[] = {
        {"content", ScriptedAnswer::chat("Yes"), 1, "Yes", std::nullopt},
        {"empty_content", ScriptedAnswer::chat(""), 1, "", std::nullopt},
        {"zero_choices", ScriptedAnswer::chat_zero_choices(), 0, std::nullopt, std::nullopt},
        {"null_content", ScriptedAnswer::chat_null_content(), 1, std::nullopt, std::nullopt},
        {"refusal", ScriptedAnswer::chat_refusal("I cannot help"), 1, std::nullopt, "I cannot help"},
    };
    // Taken by non-const reference because the answer is moved into the fake, which makes each
    // case good for one run.
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeModelService fake;
        fake.script(routes::kChat, std::move(c.answer));
        Client client("k", fake.base_url());
        auto answer = run_sync(client.chat(kQuestion));
        ASSERT_TRUE(answer.has_value()) << answer.error().message;
        ASSERT_EQ(answer->choices.size(), c.choices);
        EXPECT_EQ(answer->first_content(), c.content);
        // With zero choices there is no element 0 to read.
        if (c.choices > 0) {
            EXPECT_EQ(answer->choices[0].refusal, c.refusal);
        }
    }
}

// In the table, an empty message accepts any text that is not empty, and a status of 0 means the
// status is not compared. Both are used where the text comes from the JSON library or where no
// HTTP answer was completed.
TEST(Answers, failures_map_to_kinds_with_the_service_message) {
    struct Case {
        const char* name;
        ScriptedAnswer answer;
        Error::Kind kind;
        std::string message;
        unsigned status;
    };
    // A body with error.message gives that text alone, even under status 200; any other failed
    // body is quoted after its status, or left out when empty. Content 7 is valid JSON but not a
    // string, and a missing choices member makes at throw, so both come out as Parse.
    Case cases[] = {
        {"error_body", ScriptedAnswer::error(401, "Incorrect API key provided"), Error::Kind::Api,
         "Incorrect API key provided", 401},
        {"error_body_with_200", ScriptedAnswer::json(R"({"error":{"message":"model overloaded"}})"), Error::Kind::Api,
         "model overloaded", 200},
        {"plain_text_error", ScriptedAnswer::json("Bad Gateway", 502), Error::Kind::Api,
         "the model service answered with status 502: Bad Gateway", 502},
        {"empty_error", ScriptedAnswer::json("", 503), Error::Kind::Api, "the model service answered with status 503", 503},
        {"malformed_json", ScriptedAnswer::malformed(), Error::Kind::Parse, "", 0},
        {"wrong_shape", ScriptedAnswer::json(R"({"choices":[{"message":{"content":7}}]})"), Error::Kind::Parse, "", 0},
        {"no_choices_member", ScriptedAnswer::json(R"({"id":"x"})"), Error::Kind::Parse, "", 0},
        {"hang", ScriptedAnswer::hanging(), Error::Kind::Timeout, "", 0},
        {"slow", ScriptedAnswer::chat("late").with_delay(1500ms), Error::Kind::Timeout, "", 0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeModelService fake;
        fake.script(routes::kChat, std::move(c.answer));
        Client client("k", fake.base_url(), short_timeouts());
        auto started = std::chrono::steady_clock::now();
        auto answer = run_sync(client.chat(kQuestion));
        ASSERT_FALSE(answer.has_value());
        // The slow answer is due after 1500 ms, so finishing within 1200 ms shows that the call
        // stopped at its own limit and did not wait for the service.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 1200ms);
        EXPECT_EQ(answer.error().kind, c.kind) << answer.error().message;
        if (!c.message.empty()) {
            EXPECT_EQ(answer.error().message, c.message);
        }
        EXPECT_FALSE(answer.error().message.empty());
        if (c.status) {
            EXPECT_EQ(answer.error().status, c.status);
        }
    }
}

TEST(Answers, unreachable_service_is_a_transport_error) {
    ::testing::ClosedPort refusing;
    std::string base = refusing.base_url();
    Client client("k", base, short_timeouts());
    auto answer = run_sync(client.list_models());
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().kind, Error::Kind::Transport);
    // The text has to say which host could not be reached.
    EXPECT_NE(answer.error().message.find("127.0.0.1"), std::string::npos);
}

TEST(Answers, api_key_appears_in_no_error_text) {
    FakeModelService fake;
    // A plain-text body takes the fallback of service_error, where the message is composed on the
    // client side and not copied from an error object.
    fake.script(routes::kChat, ScriptedAnswer::json("nope", 500));
    Client client("sk-secret-value", fake.base_url(), short_timeouts());
    auto answer = run_sync(client.chat(kQuestion));
    ASSERT_FALSE(answer.has_value());
    // Only the start of the key is searched for, so a shortened key would be found too. debug()
    // builds its own text and is checked separately.
    EXPECT_EQ(answer.error().message.find("sk-secret"), std::string::npos);
    EXPECT_EQ(answer.error().debug().find("sk-secret"), std::string::npos);
}

TEST(Answers, embeddings_keep_the_order_of_the_answer) {
    FakeModelService fake;
    // Index 1 comes first and the second entry has no object member, so sorting by index or
    // requiring that member would fail the test. The second vector is shorter than the 2
    // dimensions asked for and still passes through unchanged.
    fake.script(routes::kEmbeddings, ScriptedAnswer::json(
        R"({"object":"list","data":[{"object":"embedding","index":1,"embedding":[0.5,1]},{"index":0,"embedding":[-2]}],"model":"e"})"));
    Client client("k", fake.base_url());
    auto answer = run_sync(client.embeddings({"e", {"a", "b"}, 2}));
    ASSERT_TRUE(answer.has_value()) << answer.error().message;
    ASSERT_EQ(answer->data.size(), 2u);
    EXPECT_EQ(answer->data[0].index, 1u);
    // 0.5, 1 and -2 are exact in binary floating point, so the vectors can be compared with ==.
    EXPECT_EQ(answer->data[0].embedding, (std::vector<float>{0.5f, 1.0f}));
    EXPECT_EQ(answer->data[1].embedding, (std::vector<float>{-2.0f}));
}

TEST(Answers, model_list_keeps_every_member_in_order) {
    FakeModelService fake;
    // Neither the ids (b, a) nor the times (5, 3) ascend, so sorting by either would show.
    fake.script(routes::kModels, ScriptedAnswer::json(
        R"({"object":"list","data":[{"id":"b","object":"model","created":5,"owned_by":"me"},{"id":"a","object":"model","created":3,"owned_by":"you"}]})"));
    Client client("k", fake.base_url());
    auto list = run_sync(client.list_models());
    ASSERT_TRUE(list.has_value()) << list.error().message;
    EXPECT_EQ(list->object, "list");
    ASSERT_EQ(list->data.size(), 2u);
    EXPECT_EQ(list->data[0].id, "b");
    EXPECT_EQ(list->data[0].created, 5);
    EXPECT_EQ(list->data[0].owned_by, "me");
    EXPECT_EQ(list->data[1].id, "a");
}

TEST(Answers, transcription_failure_carries_the_service_message) {
    FakeModelService fake;
    // The upload is sent as multipart, but its failure is still read from a JSON error body.
    fake.script(routes::kTranscriptions, ScriptedAnswer::error(400, "Invalid file format."));
    Client client("k", fake.base_url());
    auto answer = run_sync(client.transcribe({"whisper-1", "a.txt", "text"}));
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().kind, Error::Kind::Api);
    EXPECT_EQ(answer.error().message, "Invalid file format.");
}

}  // namespace
}  // namespace platform::openai
