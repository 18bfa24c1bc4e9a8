/*
 * Checks generate_embedding_with_params by itself, with no database: the request it sends, the
 * vector it takes from the answer, the error each failure becomes and what it logs. A test starts
 * a fake service, may script its answer, points a client at its address, waits for the call
 * through run_sync and then inspects the result or the recorded request. Where nothing is
 * scripted, the fake answers with fake_embedding of the text and length, so the expected vector
 * can be computed. The fake has to exist before the client, and its script has to be set before
 * the call.
 */
#include <gtest/gtest.h>

#include "platform/log/testing.hpp"

#include <cstdlib>

#include "common/utils/embedding.hpp"
#include "platform/log/log.hpp"
#include "testing/fake_model_service.hpp"
#include "testing/run_sync.hpp"

namespace common::utils::embedding {
namespace {

using namespace std::chrono_literals;
using ::testing::FakeModelService;
using ::testing::run_sync;
using ::testing::ScriptedAnswer;
namespace routes = ::testing::fake_routes;
using platform::openai::Client;

// The first three members are the arguments of the call; body is the exact JSON they must produce.
struct BodyCase {
    std::string input;
    std::string model;
    std::uint32_t dimensions;
    std::string body;
};

TEST(GenerateEmbeddingWithParams, sends_model_input_dimensions_and_nothing_else) {
    // Text passes through untouched: blanks, quotes and the newline are only escaped for JSON,
    // never trimmed, and an empty input or model is sent as it is.
    const BodyCase cases[] = {
        {"hello world", "text-embedding-3-small", 4, R"({"model":"text-embedding-3-small","input":["hello world"],"dimensions":4})"},
        {"", "m", 2, R"({"model":"m","input":[""],"dimensions":2})"},
        {"  padded \"quote\"\n", "", 3, R"({"model":"","input":["  padded \"quote\"\n"],"dimensions":3})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        // A new fake for each row starts with an empty record, so the single request found below
        // belongs to this row.
        FakeModelService fake;
        Client client("k", fake.base_url());
        auto vector = run_sync(generate_embedding_with_params(client, c.input, c.model, c.dimensions));
        ASSERT_TRUE(vector.has_value()) << vector.error().debug();
        EXPECT_EQ(vector->size(), c.dimensions);
        EXPECT_EQ(*vector, ::testing::fake_embedding(c.input, c.dimensions));
        auto sent = fake.requests_to(routes::kEmbeddings);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].body, c.body);
    }
}

TEST(GenerateEmbeddingWithParams, takes_the_first_vector_whatever_its_index) {
    FakeModelService fake;
    // The entries are out of order on purpose: the one with index 1 comes first and holds {1, 2}.
    // Sorting by index would yield {3, 4} and fail the test.
    fake.script(routes::kEmbeddings, ScriptedAnswer::json(
        R"({"data":[{"index":1,"embedding":[1,2]},{"index":0,"embedding":[3,4]}],"model":"m","object":"list"})"));
    Client client("k", fake.base_url());
    auto vector = run_sync(generate_embedding_with_params(client, "x", "m", 2));
    ASSERT_TRUE(vector.has_value()) << vector.error().debug();
    EXPECT_EQ(*vector, (std::vector<float>{1, 2}));
}

TEST(GenerateEmbeddingWithParams, failures_are_app_errors_of_their_kind) {
    using Kind = AppError::Kind;
    struct Case {
        const char* name;
        ScriptedAnswer answer;
        Kind kind;
        const char* display;  // null: only the kind and the cause are fixed
        // The kind of client error expected as payload; nullopt means there must be none, as when
        // the answer was decoded but its content does not fit.
        std::optional<platform::openai::Error::Kind> cause;
    };
    // Both a shorter and a longer vector are refused, so nothing is padded or cut to the 3
    // requested. The text for empty data ends in "from API", unlike the one generate_embedding
    // gives, and each is compared whole.
    Case cases[] = {
        {"empty_data", ScriptedAnswer::json(R"({"data":[],"model":"m"})"), Kind::LLMParsing,
         "LLM parsing error: No embedding data received from API", std::nullopt},
        {"shorter_vector", ScriptedAnswer::embeddings({{0.5f, 0.5f}}), Kind::LLMParsing,
         "LLM parsing error: Embedding has 2 dimensions, but 3 were requested", std::nullopt},
        {"longer_vector", ScriptedAnswer::embeddings({{1, 0, 0, 0}}), Kind::LLMParsing,
         "LLM parsing error: Embedding has 4 dimensions, but 3 were requested", std::nullopt},
        {"service_error", ScriptedAnswer::error(400, "This model does not support dimensions"), Kind::OpenAI,
         "OpenAI error: This model does not support dimensions", platform::openai::Error::Kind::Api},
        {"undecodable", ScriptedAnswer::malformed("{\"data\":"), Kind::OpenAI, nullptr,
         platform::openai::Error::Kind::Parse},
        {"hang", ScriptedAnswer::hanging(), Kind::OpenAI, nullptr, platform::openai::Error::Kind::Timeout},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeModelService fake;
        fake.script(routes::kEmbeddings, std::move(c.answer));
        platform::openai::ClientOptions quick;
        // Ends the hanging row with a Timeout after 300 ms instead of the default wait. The limit
        // holds for the other rows too, which must answer within it.
        quick.request_timeout = 300ms;
        Client client("k", fake.base_url(), quick);
        Result<std::vector<float>> vector = run_sync(generate_embedding_with_params(client, "x", "m", 3));
        ASSERT_FALSE(vector.has_value());
        EXPECT_EQ(vector.error().kind(), c.kind);
        if (c.display) {
            EXPECT_EQ(vector.error().display(), c.display);
        }
        const auto* cause = vector.error().payload<platform::openai::Error>();
        // Checks both directions, a cause where one is due and none elsewhere, and thereby guards
        // the dereference below.
        ASSERT_EQ(cause != nullptr, c.cause.has_value());
        if (c.cause) {
            EXPECT_EQ(cause->kind, *c.cause);
        }
    }
}

TEST(GenerateEmbeddingWithParams, logs_the_vector_length_at_debug_without_the_key) {
    // Has to exist before the call and capture at debug, the level of the event looked for.
    platform::log::testing::CaptureSink sink("debug");
    FakeModelService fake;
    Client client("sk-never-logged", fake.base_url());
    auto vector = run_sync(generate_embedding_with_params(client, "x", "m", 5));
    ASSERT_TRUE(vector.has_value());
    EXPECT_TRUE(sink.contains(platform::log::Level::Debug, "common::utils::embedding",
                              "Embedding was created with 5 dimensions"));
    // Searches every captured line, not only the one matched above, for the key given to the
    // client.
    for (const auto& event : sink.events()) EXPECT_EQ(event.line.find("sk-never-logged"), std::string::npos) << event.line;
}

}  // namespace
}  // namespace common::utils::embedding
