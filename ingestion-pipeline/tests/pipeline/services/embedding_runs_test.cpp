// The chunk and entity embeddings of one task, each run with the settings it read at its start.

#include <gtest/gtest.h>

#include "support/pipeline_fixture.hpp"

namespace ingestion_pipeline::pipeline {
namespace {

using testing_support::PipelineTest;
using testing_support::run_on_strand;
namespace routes = ::testing::fake_routes;

// The tests change or delete the stored settings, call the services directly without a task, and
// then read the fake model's recorded requests to see what was really asked for.
class EmbeddingRuns : public PipelineTest {
protected:
    // The values are bound as query parameters, not spliced into the statement. A failing ASSERT
    // here ends only this helper, not the test that called it.
    void settings_ask_for(std::string model, std::int64_t dimensions) {
        platform::surreal::Object params{{"model", std::move(model)}, {"dimensions", dimensions}};
        ASSERT_TRUE(run(db().query("UPDATE system_settings:current SET embedding_model = $model, "
                                   "embedding_dimensions = $dimensions;",
                                   std::move(params))));
    }
    // Empties the whole table, so a later read of the settings ends in the not-found error that
    // the tests expect.
    void remove_settings() { ASSERT_TRUE(run(db().query("DELETE system_settings;"))); }

    static types::TextContent content_of(std::string text) {
        return types::TextContent::make(std::move(text), std::nullopt, "notes", std::nullopt, std::nullopt, "user-1");
    }
    // Three paragraphs of 900 characters each: more than one chunk.
    static std::string paragraphs() {
        // A word is five letters and a space, so 150 words make 900 characters; with two
        // separators of two newlines the text is 2,704 characters long.
        std::string text;
        for (char letter : {'a', 'b', 'c'}) {
            if (!text.empty()) text += "\n\n";
            for (int word = 0; word < 150; ++word) text += std::string(5, letter) + ' ';
        }
        return text;
    }
    // The adjacent raw literals join into one JSON document. It has two entities and no
    // relationships, so two embeddings are expected from it.
    static LLMEnrichmentResult two_entities() {
        auto read = LLMEnrichmentResult::read(
            R"({"knowledge_entities": [{"key": "a", "name": "Soil", "description": "D", "entity_type": "Idea"},)"
            R"({"key": "b", "name": "Worms", "description": "D", "entity_type": "Idea"}], "relationships": []})");
        EXPECT_TRUE(read) << read.error();
        return *read;
    }
    std::vector<std::string> embedding_bodies() const {
        std::vector<std::string> out;
        for (const auto& request : model.requests_to(routes::kEmbeddings)) out.push_back(request.body);
        return out;
    }
};

TEST_F(EmbeddingRuns, every_chunk_is_embedded_with_the_stored_model_and_size) {
    // The same model name and size are looked for in the results and the requests, so a run that
    // used other values than the stored ones would fail.
    settings_ask_for("local-embedder", 8);
    auto chunks = run_on_strand(services->build_text_chunks(content_of(paragraphs()), 500, 2000));
    ASSERT_TRUE(chunks) << chunks.error().display();
    // With a single chunk the checks below could not show that later chunks use the same settings
    // as the first.
    ASSERT_GE(chunks->chunks.size(), 2u);
    for (const auto& chunk : chunks->chunks) EXPECT_EQ(chunk.embedding.size(), 8u);
    // The result also reports which model and size it used. The extra parentheses keep the comma
    // inside the braces from splitting the macro's arguments.
    EXPECT_EQ(chunks->embedded_with, (types::EmbeddingModel{"local-embedder", 8}));
    auto bodies = embedding_bodies();
    // Expects one request per chunk; sending several chunks in one request would break this count.
    ASSERT_EQ(bodies.size(), chunks->chunks.size());
    // Matches the raw body, so it relies on JSON written without a space after the colon.
    for (const auto& body : bodies) EXPECT_NE(body.find(R"("model":"local-embedder")"), std::string::npos) << body;
}

TEST_F(EmbeddingRuns, chunks_without_settings_fail_before_any_request) {
    remove_settings();
    auto chunks = run_on_strand(services->build_text_chunks(content_of(paragraphs()), 500, 2000));
    ASSERT_FALSE(chunks);
    EXPECT_EQ(chunks.error().display(), "Not found: System settings not found");
    // The missing settings must be noticed before the first chunk is sent, not after some
    // embeddings have been made.
    EXPECT_TRUE(embedding_bodies().empty());
}

TEST_F(EmbeddingRuns, a_text_without_chunks_needs_no_settings) {
    remove_settings();
    // Whitespace alone yields no chunk. As the settings row is gone, success shows that its
    // absence is no error when there is nothing to embed.
    auto chunks = run_on_strand(services->build_text_chunks(content_of(" \n "), 500, 2000));
    ASSERT_TRUE(chunks) << chunks.error().display();
    EXPECT_TRUE(chunks->chunks.empty());
}

TEST_F(EmbeddingRuns, every_entity_is_embedded_with_the_stored_model_and_size) {
    settings_ask_for("local-embedder", 8);
    auto content = content_of("text");
    auto records = run_on_strand(services->convert_analysis(content, two_entities(), {}, 4));
    ASSERT_TRUE(records) << records.error().display();
    ASSERT_EQ(records->entities.size(), 2u);
    for (const auto& entity : records->entities) EXPECT_EQ(entity.embedding.size(), 8u);
    auto bodies = embedding_bodies();
    // One request for each of the two entities, so the loop below covers both.
    ASSERT_EQ(bodies.size(), 2u);
    for (const auto& body : bodies) EXPECT_NE(body.find(R"("dimensions":8)"), std::string::npos) << body;
}

TEST_F(EmbeddingRuns, entities_without_settings_fail_before_any_request) {
    remove_settings();
    auto content = content_of("text");
    auto records = run_on_strand(services->convert_analysis(content, two_entities(), {}, 4));
    ASSERT_FALSE(records);
    EXPECT_EQ(records.error().display(), "Not found: System settings not found");
    EXPECT_TRUE(embedding_bodies().empty());
}

// The counterpart of the blank text above: with an empty entity list, conversion succeeds although
// no settings are stored.
TEST_F(EmbeddingRuns, an_analysis_without_entities_needs_no_settings) {
    remove_settings();
    auto empty = LLMEnrichmentResult::read(R"({"knowledge_entities": [], "relationships": []})");
    ASSERT_TRUE(empty) << empty.error();
    auto records = run_on_strand(services->convert_analysis(content_of("text"), *empty, {}, 4));
    ASSERT_TRUE(records) << records.error().display();
    EXPECT_TRUE(records->entities.empty());
}

}  // namespace
}  // namespace ingestion_pipeline::pipeline
