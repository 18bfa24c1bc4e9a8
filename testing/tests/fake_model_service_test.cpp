/*
 * Tests the fake through the real OpenAI client over HTTP, apart from the embedding test, which
 * calls the function directly. Each of the other tests starts its own server, so scripts and
 * records do not carry over. answer_to reduces a chat call to a string, and stream_timed reads a
 * stream while noting times and decoding failures. The expected values rest on the default
 * answers' fixed texts and on how these are cut into pieces.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>

#include <nlohmann/json.hpp>

#include "platform/openai/client.hpp"
#include "testing/fake_model_service.hpp"
#include "testing/run_sync.hpp"

namespace testing {
namespace {

TEST(FakeEmbedding, is_a_deterministic_unit_vector_of_the_requested_size) {
    for (std::size_t dims : {1u, 3u, 1536u}) {
        SCOPED_TRACE(dims);
        auto a = fake_embedding("same text", dims);
        ASSERT_EQ(a.size(), dims);
        EXPECT_EQ(a, fake_embedding("same text", dims));
        // In one dimension a unit vector is 1 or -1, so this holds because these two texts get
        // opposite signs. Other texts could be equal there.
        EXPECT_NE(a, fake_embedding("other text", dims));
        // The 0.0 start makes the sum a double. The tolerance allows for components rounded to
        // float.
        double norm = std::sqrt(std::inner_product(a.begin(), a.end(), a.begin(), 0.0));
        EXPECT_NEAR(norm, 1.0, 1e-5);
    }
}

}  // namespace
}  // namespace testing

namespace testing {
namespace {

using platform::openai::ChatMessage;
using platform::openai::ChatRequest;
using platform::openai::JsonSchemaFormat;

// A failed call comes back as text starting with "error: ", so the comparison in the test shows
// the reason. An answer without content gives an empty string.
std::string answer_to(const FakeModelService& fake, const ChatRequest& request) {
    platform::openai::Client client("k", fake.base_url());
    auto answer = run_sync(client.chat(request));
    if (!answer) return "error: " + answer.error().message;
    return answer->first_content().value_or("");
}

TEST(FakeDefaults, extraction_names_entities_from_the_submitted_text) {
    FakeModelService fake;
    ChatRequest request{"m",
                        {ChatMessage::system("s"),
                         ChatMessage::user("Category:\nc\ncontext:\nNone\nContent:\nGardening tomatoes needs sunlight\n"
                                           "Existing KnowledgeEntities in database:\n[]")},
                        JsonSchemaFormat{"content_analysis", "d", nlohmann::ordered_json::object(), true}};
    auto result = nlohmann::json::parse(answer_to(fake, request));
    // The text after the marker has four words of at least 4 letters, and the fake stops at three,
    // so "sunlight" is left out.
    ASSERT_EQ(result["knowledge_entities"].size(), 3u);
    EXPECT_EQ(result["knowledge_entities"][0]["name"], "Gardening");
    EXPECT_EQ(result["knowledge_entities"][2]["name"], "needs");
    ASSERT_EQ(result["relationships"].size(), 1u);
    EXPECT_EQ(result["relationships"][0]["source"], "entity_1");
    EXPECT_EQ(result["relationships"][0]["target"], "entity_2");
}

TEST(FakeDefaults, chat_answer_cites_the_first_entity_id_of_its_context) {
    FakeModelService fake;
    ChatRequest request{"m",
                        {ChatMessage::user("[{\"id\":\"3F2504E0-4F89-41D3-9A0C-0305E82C3301\"},{\"id\":\"9b2c4a1e-0000-4000-8000-000000000001\"}]")},
                        JsonSchemaFormat{"query_answering_with_uuids", "d", nlohmann::ordered_json::object(), true}};
    auto result = nlohmann::json::parse(answer_to(fake, request));
    ASSERT_EQ(result["references"].size(), 1u);
    // The id is in upper case here, which shows that it is matched in either case and returned
    // unchanged.
    EXPECT_EQ(result["references"][0]["reference"], "3F2504E0-4F89-41D3-9A0C-0305E82C3301");
    EXPECT_FALSE(result["answer"].get<std::string>().empty());
}

TEST(FakeScripts, answers_each_route_from_its_queue_in_order_then_by_default) {
    FakeModelService fake;
    fake.script(fake_routes::kChat, ScriptedAnswer::chat("first"));
    fake.script(fake_routes::kChat, ScriptedAnswer::chat("second"));
    ChatRequest request{"m", {ChatMessage::user("hi")}, std::nullopt};
    EXPECT_EQ(answer_to(fake, request), "first");
    EXPECT_EQ(answer_to(fake, request), "second");
    // Both scripts are used up by now, so the third call falls back to the default.
    EXPECT_EQ(answer_to(fake, request), "This is a short answer from the fake model service.");
    EXPECT_EQ(fake.requests_to(fake_routes::kChat).size(), 3u);
    EXPECT_TRUE(fake.requests_to(fake_routes::kEmbeddings).empty());
}

TEST(FakeScripts, a_slowed_route_waits_before_each_default_answer_and_others_do_not) {
    FakeModelService fake;
    fake.slow_down(fake_routes::kModels, std::chrono::milliseconds(300));
    platform::openai::Client client("k", fake.base_url());
    // Two rounds show that the delay stays in force and is not used up by the first request.
    for (int i = 0; i < 2; ++i) {
        auto start = std::chrono::steady_clock::now();
        auto models = run_sync(client.list_models());
        ASSERT_TRUE(models);
        EXPECT_FALSE(models->data.empty());
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
    }
    ChatRequest request{"m", {ChatMessage::user("hi")}, std::nullopt};
    EXPECT_EQ(answer_to(fake, request), "This is a short answer from the fake model service.");
}

}  // namespace
}  // namespace testing

namespace testing {
namespace {

// The streamed text, when its first piece came and when the stream ended, in ms from the request,
// and how many pieces failed to decode.
struct TimedStream {
    std::string text;
    // Stays -1 if no piece with text arrives.
    double first_ms = -1;
    double end_ms = -1;
    int failed = 0;
};

// The fake is held by reference and must outlive the coroutine; the callers run it to its end with
// run_sync while the fake is in scope.
boost::asio::awaitable<TimedStream> stream_timed(const FakeModelService& fake) {
    platform::openai::Client client("k", fake.base_url());
    platform::openai::ChatRequest request{"m", {platform::openai::ChatMessage::user("hi")}, std::nullopt};
    auto start = std::chrono::steady_clock::now();
    auto since = [&] { return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count(); };
    TimedStream out;
    auto stream = co_await client.chat_stream(request);
    // If the stream does not open, the empty text and the -1 times make the expectations fail.
    if (!stream) co_return out;
    // The outer value ends the loop when the stream is over; the inner one tells a decoded piece
    // from a failed one. A failure is counted and reading goes on, so text after it is still
    // collected.
    while (auto item = co_await stream->next()) {
        if (!*item) ++out.failed;
        if (!*item || (*item)->piece().empty()) continue;
        if (out.first_ms < 0) out.first_ms = since();
        out.text += (*item)->piece();
    }
    out.end_ms = since();
    co_return out;
}

TEST(FakeScripts, a_stream_spread_over_a_time_sends_its_pieces_across_it) {
    FakeModelService fake;
    fake.stream_over(fake_routes::kChat, std::chrono::milliseconds(600));
    auto spread = run_sync(stream_timed(fake));
    EXPECT_EQ(spread.text, "This is a short answer from the fake model service.");
    // The default text makes 8 deltas and so 11 pieces, each after a pause of 600 / 11 = 54 ms.
    // That adds up to 594 ms, just above the bound.
    EXPECT_GE(spread.end_ms, 580);
    // The first text is the second piece, due after about 108 ms. A server that held everything
    // back until the end would fail here.
    EXPECT_LT(spread.first_ms, spread.end_ms / 2);
    EXPECT_EQ(spread.failed, 0);
}

TEST(FakeScripts, a_garbled_stream_carries_one_undecodable_piece_among_the_whole_answer) {
    FakeModelService fake;
    // The bad piece lands after the role event and two deltas, in the middle of the text, so the
    // check of the full text shows that nothing around it is lost.
    fake.garble_stream_after(fake_routes::kChat, 3);
    auto garbled = run_sync(stream_timed(fake));
    EXPECT_EQ(garbled.text, "This is a short answer from the fake model service.");
    EXPECT_EQ(garbled.failed, 1);
}

}  // namespace
}  // namespace testing
