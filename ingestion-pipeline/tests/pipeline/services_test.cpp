/*
 * Checks the parts of the analysis step that need neither database nor model: the user message,
 * the choice of system prompt and the wait before a retry. Each test passes plain values and
 * compares the result, so the exact wording and layout of the message are fixed here.
 */
#include "ingestion_pipeline/pipeline/services.hpp"

#include <gtest/gtest.h>

#include "common/storage/types/default_prompts.hpp"
#include "ingestion_pipeline/pipeline/mod.hpp"

namespace ingestion_pipeline::pipeline {
namespace {

types::TextContent content(std::string text, std::optional<std::string> context) {
    return types::TextContent::make(std::move(text), std::move(context), "notes", std::nullopt, std::nullopt, "u");
}

TEST(AnalysisUserMessage, lists_category_context_content_and_similar_entities) {
    EXPECT_EQ(analysis_user_message(content("The text.", std::nullopt), {}, 60000),
              "Category:\nnotes\ncontext:\nNone\nContent:\nThe text.\nExisting KnowledgeEntities in database:\n[]");
    RetrievedEntity similar;
    similar.entity.id = "e1";
    similar.entity.name = "Compost";
    similar.entity.description = "Rot";
    similar.score = 0.12345f;
    similar.chunks.push_back({types::TextChunk{}, 0.5f});
    similar.chunks.back().chunk.chunk = "bits";
    auto message = analysis_user_message(content("T", "n"), {similar}, 60000);
    // The score 0.12345 is rounded to 0.123, while 0.5 gets no padding zeros. The JSON array must
    // close the message.
    EXPECT_TRUE(message.ends_with(
        R"([{"KnowledgeEntity":{"id":"e1","name":"Compost","description":"Rot","score":0.123,"chunks":[{"score":0.5,"content":"bits"}]}}])"))
        << message;
    EXPECT_NE(message.find("context:\nSome(\"n\")\n"), std::string::npos);
}

TEST(AnalysisUserMessage, cuts_the_content_to_the_enrichment_limit_in_characters_and_bytes) {
    struct Case {
        const char* piece;
        std::size_t kept_bytes;
    };
    // All three keep 60,000 bytes because 2 and 3 divide that number evenly: 60,000, 30,000 and
    // 20,000 characters.
    for (const auto& c : {Case{"x", 60000u}, Case{"\xC3\xA9", 60000u}, Case{"\xE4\xB8\xAD", 60000u}}) {
        std::string text;
        for (int i = 0; i < 70000; ++i) text += c.piece;
        auto message = analysis_user_message(content(text, std::nullopt), {}, 60000);
        // Skips the nine characters of the heading, newline included, so that only the content is
        // measured.
        auto start = message.find("Content:\n") + 9;
        auto end = message.find("\nExisting KnowledgeEntities");
        EXPECT_EQ(end - start, c.kept_bytes) << c.piece;
    }
}

TEST(IngestionSystemPrompt, is_the_stored_text_unless_it_is_blank) {
    types::SystemSettings settings;
    settings.ingestion_system_prompt = "Find the plants.";
    EXPECT_EQ(ingestion_system_prompt(settings), "Find the plants.");
    // Whitespace alone counts as blank, so the default prompt takes over.
    settings.ingestion_system_prompt = " \n\t";
    EXPECT_EQ(ingestion_system_prompt(settings), types::DEFAULT_INGRESS_ANALYSIS_SYSTEM_PROMPT);
}

TEST(RetryDelay, doubles_from_thirty_seconds_up_to_nine_hundred) {
    // The delay depends on the attempt number alone, so null arguments are enough.
    IngestionPipeline pipeline(nullptr, nullptr);
    // Attempt 5 gives 30 * 16 = 480; attempt 6 would give 960 and is held at 900. Attempt 0 waits
    // as long as attempt 1, and the largest number shows that the doubling does not overflow.
    const std::pair<std::uint32_t, std::int64_t> cases[] = {{0, 30},  {1, 30},  {2, 60},  {3, 120},
                                                            {5, 480}, {6, 900}, {UINT32_MAX, 900}};
    for (auto [attempt, seconds] : cases) {
        SCOPED_TRACE(attempt);
        EXPECT_EQ(pipeline.retry_delay(attempt).count(), seconds);
    }
}

}  // namespace
}  // namespace ingestion_pipeline::pipeline
