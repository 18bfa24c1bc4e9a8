// generate_embedding against the fake model service, with its settings on the real engine.

#include <gtest/gtest.h>

#include "common/utils/embedding.hpp"
#include "platform/log/testing.hpp"
#include "testing/database.hpp"
#include "testing/fake_model_service.hpp"

namespace common::utils::embedding {
namespace {

using namespace std::chrono_literals;
using ::testing::FakeModelService;
using ::testing::ScriptedAnswer;
namespace routes = ::testing::fake_routes;
using platform::openai::Client;

class GenerateEmbedding : public ::testing::database::DatabaseTest {
protected:
    // The tests rely on system_settings:current being there from the start: the first one expects
    // text-embedding-3-small and 1536 without having written them.
    bool migrated() const override { return true; }

    // Changes the stored record, not a settings object already read; the test with given settings
    // depends on that difference.
    void settings_ask_for(std::string model, std::int64_t dimensions) {
        platform::surreal::Object params;
        params.append("model", std::move(model));
        params.append("dimensions", dimensions);
        auto answer = run(db().query(
            "UPDATE system_settings:current SET embedding_model = $model, embedding_dimensions = $dimensions;",
            std::move(params)));
        // A failed ASSERT returns from this helper only, not from the calling test, and it
        // compiles only in a function returning void.
        ASSERT_TRUE(storage::types::expect_ok(answer, 0));
    }

    // Must be declared before client, whose initialiser asks it for its address; members are built
    // in order of declaration.
    FakeModelService fake;
    Client client{"sk-test", fake.base_url()};
};

TEST_F(GenerateEmbedding, sends_the_seeded_model_and_dimensions) {
    auto vector = run(generate_embedding(client, "hello world", db()));
    ASSERT_TRUE(vector) << vector.error().debug();
    // The expected vector is computed from the same text and length, so equality shows both that
    // 1536 was asked for and that the values came back unchanged.
    EXPECT_EQ(*vector, ::testing::fake_embedding("hello world", 1536));
    auto sent = fake.requests_to(routes::kEmbeddings);
    ASSERT_EQ(sent.size(), 1u);
    // The body is compared as text, which also fixes the order of the members and the wrapping of
    // the single input in an array.
    EXPECT_EQ(sent[0].body, R"({"model":"text-embedding-3-small","input":["hello world"],"dimensions":1536})");
    EXPECT_EQ(sent[0].header("authorization"), "Bearer sk-test");
}

TEST_F(GenerateEmbedding, reads_the_settings_anew_on_every_call) {
    settings_ask_for("local-embedder", 8);
    auto first = run(generate_embedding(client, "", db()));
    ASSERT_TRUE(first) << first.error().debug();
    EXPECT_EQ(first->size(), 8u);
    // Client and database stay the same between the calls, so a model or length remembered from
    // the first would give 8 values again instead of 3. The empty text is no shortcut either: both
    // calls send it as [""].
    settings_ask_for("local-embedder", 3);
    auto second = run(generate_embedding(client, "", db()));
    ASSERT_TRUE(second) << second.error().debug();
    EXPECT_EQ(second->size(), 3u);
    auto sent = fake.requests_to(routes::kEmbeddings);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].body, R"({"model":"local-embedder","input":[""],"dimensions":8})");
    EXPECT_EQ(sent[1].body, R"({"model":"local-embedder","input":[""],"dimensions":3})");
}

TEST_F(GenerateEmbedding, given_settings_are_used_as_read_without_a_second_reading) {
    auto read = run(storage::types::SystemSettings::get_current(db()));
    ASSERT_TRUE(read) << read.error().debug();
    read->embedding_model = "read-before";
    read->embedding_dimensions = 4;
    // Stored and held settings now disagree, which tells the source apart: 4 values from
    // read-before come from the object in memory, while 2 values from stored-later would mean a
    // second reading.
    settings_ask_for("stored-later", 2);
    auto vector = run(generate_embedding(client, "hi", *read));
    ASSERT_TRUE(vector) << vector.error().debug();
    EXPECT_EQ(vector->size(), 4u);
    auto sent = fake.requests_to(routes::kEmbeddings);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].body, R"({"model":"read-before","input":["hi"],"dimensions":4})");
}

TEST_F(GenerateEmbedding, without_settings_nothing_is_sent) {
    auto answer = run(db().query("DELETE system_settings:current;"));
    ASSERT_TRUE(storage::types::expect_ok(answer, 0));
    auto vector = run(generate_embedding(client, "x", db()));
    ASSERT_FALSE(vector);
    EXPECT_EQ(vector.error().display(), "Not found: System settings not found");
    // Has to come before the call below, which does send a request.
    EXPECT_TRUE(fake.requests().empty());
    // Model and length passed directly need no settings record, so this succeeds with the same
    // client although the record is gone.
    auto with_params = run(generate_embedding_with_params(client, "x", "m", 2));
    EXPECT_TRUE(with_params);
}

TEST_F(GenerateEmbedding, unreadable_settings_are_a_database_error) {
    // The database accepts -1 and the statement succeeds; the failure comes only when the settings
    // are read, before any request is made. A missing record gives a not-found message instead, as
    // the test above shows.
    auto answer = run(db().query("UPDATE system_settings:current SET embedding_dimensions = -1;"));
    ASSERT_TRUE(storage::types::expect_ok(answer, 0));
    auto vector = run(generate_embedding(client, "x", db()));
    ASSERT_FALSE(vector);
    EXPECT_EQ(vector.error().kind(), AppError::Kind::Database);
    EXPECT_TRUE(fake.requests().empty());
}

TEST_F(GenerateEmbedding, failures_become_their_app_errors) {
    // Sets the length the answers are measured against: the row with the wrong length returns two
    // values where three are due.
    settings_ask_for("m", 3);
    struct Case {
        const char* name;
        ScriptedAnswer answer;
        AppError::Kind kind;
        const char* display;  // null: only the kind is fixed
    };
    // Not const, because the loop moves each scripted answer out of its row; a row can serve only
    // once.
    Case cases[] = {
        {"empty data", ScriptedAnswer::json(R"({"data":[],"model":"m"})"), AppError::Kind::LLMParsing,
         "LLM parsing error: No embedding data received"},
        {"wrong length", ScriptedAnswer::embeddings({{1, 0}}), AppError::Kind::LLMParsing,
         "LLM parsing error: Embedding has 2 dimensions, but 3 were requested"},
        {"service error", ScriptedAnswer::error(400, "model not found"), AppError::Kind::OpenAI,
         "OpenAI error: model not found"},
        {"undecodable", ScriptedAnswer::malformed("{\"data\":"), AppError::Kind::OpenAI, nullptr},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        platform::log::testing::CaptureSink sink("debug");
        fake.script(routes::kEmbeddings, std::move(c.answer));
        auto vector = run(generate_embedding(client, "x", db()));
        ASSERT_FALSE(vector);
        EXPECT_EQ(vector.error().kind(), c.kind);
        // The undecodable row leaves the text open, since it comes from the JSON reader rather
        // than from the service.
        if (c.display) {
            EXPECT_EQ(vector.error().display(), c.display);
        }
        if (c.kind == AppError::Kind::OpenAI) {
            // An error of the OpenAI kind keeps the client's own error as its payload, so callers
            // can still inspect the cause.
            EXPECT_NE(vector.error().payload<platform::openai::Error>(), nullptr);
        }
        for (const auto& event : sink.events())
            EXPECT_EQ(event.line.find("Embedding was created"), std::string::npos) << "only the other function logs";
    }
}

}  // namespace
}  // namespace common::utils::embedding
