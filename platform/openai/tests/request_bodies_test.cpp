/*
 * Checks the exact bytes and headers the client sends, as the fake service recorded them. A test
 * sends one request, fetches it back with requests_to or requests, and compares method, path,
 * headers and body. JSON bodies are compared as text, so member order and left-out members count
 * as well as values. One test calls chat_request_body directly and needs no service.
 */
#include <gtest/gtest.h>

#include "platform/openai/client.hpp"
#include "testing/fake_model_service.hpp"
#include "testing/run_sync.hpp"

namespace platform::openai {
namespace {

using ::testing::FakeModelService;
using ::testing::run_sync;
namespace routes = ::testing::fake_routes;

// ordered_json keeps members in the order written. Plain json sorts its keys and would put
// additionalProperties before type, which the text comparison would reject.
nlohmann::ordered_json answer_schema() {
    return nlohmann::ordered_json::parse(
        R"({"type":"object","properties":{"answer":{"type":"string"}},"required":["answer"],"additionalProperties":false})");
}

// The stream's connection belongs to the io_context of run_sync, so it is read to its end there.
asio::awaitable<std::string> drain(const Client& client, const ChatRequest& request) {
    // Returns the first error, whether from opening or reading, and an empty string when the
    // stream ended well. The chunks are dropped, since these tests look only at the request.
    auto stream = co_await client.chat_stream(request);
    if (!stream) co_return stream.error().message;
    while (auto item = co_await stream->next()) {
        if (!*item) co_return item->error().message;
    }
    co_return "";
}

// stream selects chat_stream or chat, and body is the full text expected on the wire.
struct ChatBodyCase {
    const char* name;
    ChatRequest request;
    bool stream;
    const char* body;
};

// The cases cover what changes the shape of a body. Plain text content is a string, while content
// parts become an array. A missing response format or description is left out and not written as
// null, and "stream":true stands at the end of the streamed body only.
std::vector<ChatBodyCase> chat_cases() {
    return {
        {"plain",
         {"gpt-4o-mini", {ChatMessage::system("Be brief."), ChatMessage::user("Hi \"there\"\n")}, std::nullopt},
         false,
         R"({"model":"gpt-4o-mini","messages":[{"role":"system","content":"Be brief."},{"role":"user","content":"Hi \"there\"\n"}]})"},
        {"json_schema",
         {"m", {ChatMessage::user("q")}, JsonSchemaFormat{"query_answering_with_uuids", "Query answering AI", answer_schema(), true}},
         false,
         R"({"model":"m","messages":[{"role":"user","content":"q"}],"response_format":{"type":"json_schema","json_schema":{"name":"query_answering_with_uuids","description":"Query answering AI","schema":{"type":"object","properties":{"answer":{"type":"string"}},"required":["answer"],"additionalProperties":false},"strict":true}}})"},
        {"image_parts",
         {"vision",
          {ChatMessage::user({ContentPart::of_text("Describe"), ContentPart::of_image("data:image/png;base64,AAAA", "high")})},
          std::nullopt},
         false,
         R"({"model":"vision","messages":[{"role":"user","content":[{"type":"text","text":"Describe"},{"type":"image_url","image_url":{"url":"data:image/png;base64,AAAA","detail":"high"}}]}]})"},
        {"streamed_with_schema",
         {"m", {ChatMessage::system("s"), ChatMessage::user("ü")}, JsonSchemaFormat{"n", std::nullopt, answer_schema(), true}},
         true,
         R"({"model":"m","messages":[{"role":"system","content":"s"},{"role":"user","content":"ü"}],"response_format":{"type":"json_schema","json_schema":{"name":"n","schema":{"type":"object","properties":{"answer":{"type":"string"}},"required":["answer"],"additionalProperties":false},"strict":true}},"stream":true})"},
    };
}

TEST(RequestBodies, chat_bodies_are_sent_exactly_with_bearer_key) {
    for (const auto& c : chat_cases()) {
        SCOPED_TRACE(c.name);
        FakeModelService fake;
        // Each case has its own fake, so exactly one recorded request is expected below, and a
        // resend would show.
        Client client("sk-test-key", fake.base_url());
        if (c.stream) {
            // The stream is read to its end, so a failure while reading is reported here and not
            // only one while opening.
            EXPECT_EQ(run_sync(drain(client, c.request)), "");
        } else {
            auto answer = run_sync(client.chat(c.request));
            ASSERT_TRUE(answer.has_value()) << answer.error().message;
        }
        auto sent = fake.requests_to(routes::kChat);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].method, "POST");
        EXPECT_EQ(sent[0].path, "/v1/chat/completions");
        EXPECT_EQ(sent[0].body, c.body);
        EXPECT_EQ(sent[0].header("Authorization"), "Bearer sk-test-key");
        EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
    }
}

// The byte 0xFF cannot occur in UTF-8, and the JSON library's default dump throws on it. Here it
// must become U+FFFD, the bytes EF BF BD, with the text on both sides kept.
TEST(RequestBodies, chat_body_replaces_invalid_utf8_instead_of_failing) {
    // The literal is split because a hex escape takes all hex digits that follow: "\xffb" would be
    // read as one escape.
    ChatRequest request{"m", {ChatMessage::user("a\xff" "b")}, std::nullopt};
    EXPECT_EQ(chat_request_body(request, false),
              "{\"model\":\"m\",\"messages\":[{\"role\":\"user\",\"content\":\"a\xEF\xBF\xBD" "b\"}]}");
}

// body also names the case in failure output.
struct EmbeddingBodyCase {
    EmbeddingRequest request;
    const char* body;
};

// A single text is still sent as an array, an empty text is sent as it is, and dimensions without
// a value leave the member out.
TEST(RequestBodies, embedding_bodies_hold_model_input_dimensions_in_order) {
    const EmbeddingBodyCase cases[] = {
        {{"text-embedding-3-small", {"hello"}, 3}, R"({"model":"text-embedding-3-small","input":["hello"],"dimensions":3})"},
        {{"m", {""}, 1536}, R"({"model":"m","input":[""],"dimensions":1536})"},
        {{"m", {"x"}, std::nullopt}, R"({"model":"m","input":["x"]})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        FakeModelService fake;
        Client client("k", fake.base_url());
        auto answer = run_sync(client.embeddings(c.request));
        ASSERT_TRUE(answer.has_value()) << answer.error().message;
        auto sent = fake.requests_to(routes::kEmbeddings);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].path, "/v1/embeddings");
        EXPECT_EQ(sent[0].body, c.body);
    }
}

TEST(RequestBodies, base_url_joins_without_doubled_slash) {
    // Zero, one or two slashes after the base address must all lead to the same target.
    for (const char* suffix : {"", "/", "//"}) {
        SCOPED_TRACE(suffix);
        FakeModelService fake;
        Client client("k", fake.base_url() + suffix);
        ASSERT_TRUE(run_sync(client.list_models()).has_value());
        // requests is read without a route, so a request to a wrong path is also listed and fails
        // on its target, not on a count of zero.
        auto sent = fake.requests();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].method, "GET");
        EXPECT_EQ(sent[0].target, "/v1/models");
        EXPECT_EQ(sent[0].header("Authorization"), "Bearer k");
    }
}

TEST(RequestBodies, transcription_is_multipart_with_file_then_model) {
    FakeModelService fake;
    Client client("k", fake.base_url());
    // The length is given because the data holds a NUL, at which a plain C string would end after
    // "ID3". It also holds CR, LF and two dashes, the sequence that stands before a multipart
    // boundary, so the file must survive bytes that resemble the framing.
    std::string audio("ID3\0\x01\x02\r\n--x", 10);
    auto answer = run_sync(client.transcribe({"whisper-1", "voice note.mp3", audio}));
    ASSERT_TRUE(answer.has_value()) << answer.error().message;
    EXPECT_EQ(answer->text, "This is a short transcription.");

    auto sent = fake.requests_to(routes::kTranscriptions);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].path, "/v1/audio/transcriptions");
    // Only the start is compared, which leaves the boundary itself open.
    EXPECT_TRUE(sent[0].header("Content-Type")->starts_with("multipart/form-data; boundary="));
    // Two parts in a fixed order: the file with its name, space included, and then the model.
    ASSERT_EQ(sent[0].parts.size(), 2u);
    EXPECT_EQ(sent[0].parts[0].name, "file");
    EXPECT_EQ(sent[0].parts[0].file_name, "voice note.mp3");
    EXPECT_EQ(sent[0].parts[0].data, audio);
    EXPECT_EQ(sent[0].parts[1].name, "model");
    // Without a file name, the model arrives as a plain form field and not as a second file.
    EXPECT_EQ(sent[0].parts[1].file_name, std::nullopt);
    EXPECT_EQ(sent[0].parts[1].data, "whisper-1");
}

}  // namespace
}  // namespace platform::openai
