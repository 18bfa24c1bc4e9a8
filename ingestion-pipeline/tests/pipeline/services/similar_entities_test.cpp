// Similar-entity retrieval for a new content: the query text, the 8,000 code point cut, the
// lease taken from a pool and returned, the owner's entities only.

#include "ingestion_pipeline/pipeline/services/similar_entities.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/storage/types/knowledge_entity.hpp"
#include "testing/database.hpp"
#include "testing/fake_model_service.hpp"

namespace ingestion_pipeline::pipeline::services {
namespace {

namespace types = common::storage::types;
using ::testing::FakeModelService;
namespace routes = ::testing::fake_routes;

// Takes the category before the context, while make expects the context first; the call below
// swaps them.
types::TextContent content(std::string text, std::string category, std::optional<std::string> context,
                           std::string user = "u1") {
    return types::TextContent::make(std::move(text), std::move(context), std::move(category), std::nullopt,
                                    std::nullopt, std::move(user));
}

TEST(SimilarEntitiesQuery, joins_text_category_and_the_debug_form_of_the_context) {
    struct Case { const char* text; const char* category; std::optional<std::string> context; const char* query; };
    const Case kCases[] = {
        {"Tides follow the moon", "notes", std::nullopt, "content: Tides follow the moon, category: notes, user_context: None"},
        {"Tides", "notes", "from a talk", "content: Tides, category: notes, user_context: Some(\"from a talk\")"},
        {"a \"b\"\n", "c\\", "say \"hi\"\\\n", "content: a \"b\"\n, category: c\\, user_context: Some(\"say \\\"hi\\\"\\\\\\n\")"},
        {"t", "c", "\xC2\xA0" "caf\xC3\xA9 it's", "content: t, category: c, user_context: Some(\"\\u{a0}caf\xC3\xA9 it's\")"},
        {"", "c", "", "content: , category: c, user_context: Some(\"\")"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.query);
        EXPECT_EQ(similar_entities_query(content(c.text, c.category, c.context)), c.query);
    }
}

// At most 8,000 code points and 8,000 bytes of the text, never half a character.
TEST(SimilarEntitiesQuery, keeps_the_texts_beginning_within_8000_characters_and_bytes) {
    auto repeat = [](std::string_view piece, int times) {
        std::string out;
        for (int i = 0; i < times; ++i) out += piece;
        return out;
    };
    struct Case {
        const char* name;
        std::string text;
        std::string kept;
    };
    // Whichever limit is reached first decides. Two-byte letters stop at 8,000 / 2 = 4,000. One
    // letter and 2,666 three-byte characters take 1 + 7,998 = 7,999 bytes; one more would make
    // 8,002, so the last byte stays unused.
    const Case cases[] = {
        {"one-byte letters", std::string(9000, 'x'), std::string(8000, 'x')},
        {"two-byte letters", repeat("\xC3\xA9", 9000), repeat("\xC3\xA9", 4000)},
        {"three-byte characters after one letter", "a" + repeat("\xE4\xB8\xAD", 9000),
         "a" + repeat("\xE4\xB8\xAD", 2666)},
    };
    for (const auto& c : cases) {
        // Only the text is cut; the category and context after it must survive whole.
        auto query = similar_entities_query(content(c.text, "c", std::nullopt));
        EXPECT_EQ(query, "content: " + c.kept + ", category: c, user_context: None") << c.name;
    }
}

class SimilarEntities : public ::testing::database::DatabaseTest {
protected:
    bool migrated() const override { return true; }
    // Must be declared before the client, because members are initialised in declaration order and
    // the client's initialiser asks the fake for its address.
    FakeModelService fake;
    platform::openai::Client openai{"key", fake.base_url()};
};

TEST_F(SimilarEntities, finds_the_owners_entities_holding_a_lease_for_the_run) {
    // Both entities share name, description and vector, so similarity cannot tell them apart and
    // only the owner can keep the second one out.
    auto vector_of = [](float x) { return std::vector<float>(1536, x); };
    auto mine = types::KnowledgeEntity::make("s1", "Tides", "the moon pulls the sea", types::KnowledgeEntityType::Idea,
                                             std::nullopt, vector_of(0.02f), "u1");
    auto theirs = types::KnowledgeEntity::make("s2", "Tides", "the moon pulls the sea", types::KnowledgeEntityType::Idea,
                                               std::nullopt, vector_of(0.02f), "u2");
    ASSERT_TRUE(run(db().store_item(mine)));
    ASSERT_TRUE(run(db().store_item(theirs)));

    // Returns one equal score per document, so reranking favours none of them.
    struct Constant : composite_retrieval::reranking::RerankEngine {
        std::expected<std::vector<float>, std::string> score(std::string_view, std::span<const std::string> d) override {
            return std::vector<float>(d.size(), 1.0f);
        }
    };
    // One engine gives the pool one permit, so a lease that was not returned would show as zero
    // available.
    std::vector<std::unique_ptr<composite_retrieval::reranking::RerankEngine>> engines;
    engines.push_back(std::make_unique<Constant>());
    auto pool = *composite_retrieval::reranking::RerankerPool::from_engines(std::move(engines));

    // The words "tides moon" start after 9,000 letters, beyond the cut, so the entity has to be
    // found without its own words in the query.
    std::string long_text(9000, 'x');
    auto found = run(retrieve_similar_entities(db(), openai, pool, content(long_text + " tides moon", "notes", std::nullopt)));
    ASSERT_TRUE(found) << found.error().debug();
    ASSERT_EQ(found->size(), 1u);
    EXPECT_EQ((*found)[0].entity.id, mine.id);
    EXPECT_EQ(pool->available_permits(), 1u);

    auto embeddings = fake.requests_to(routes::kEmbeddings);
    ASSERT_EQ(embeddings.size(), 1u);
    // The request carries its inputs as an array, with the query as the first entry.
    auto input = nlohmann::json::parse(embeddings[0].body)["input"][0].get<std::string>();
    EXPECT_EQ(input, "content: " + std::string(8000, 'x') + ", category: notes, user_context: None")
        << "the embedded query holds the text's beginning only";

    // A null pool is accepted: retrieval then has no reranker to lease and must still succeed.
    auto without_pool = run(retrieve_similar_entities(db(), openai, nullptr, content("tides", "notes", std::nullopt)));
    ASSERT_TRUE(without_pool) << without_pool.error().debug();
}

TEST_F(SimilarEntities, a_failing_embedding_surfaces_and_frees_the_permit) {
    // Has to be scripted before the retrieval, whose embedding request then gets the 500 answer.
    fake.script(routes::kEmbeddings, ::testing::ScriptedAnswer::error(500, "down"));
    // Serves to fill the pool with one permit; the test expects the embedding's error, not the one
    // returned here.
    struct Never : composite_retrieval::reranking::RerankEngine {
        std::expected<std::vector<float>, std::string> score(std::string_view, std::span<const std::string>) override {
            return std::unexpected(std::string("unused"));
        }
    };
    std::vector<std::unique_ptr<composite_retrieval::reranking::RerankEngine>> engines;
    engines.push_back(std::make_unique<Never>());
    auto pool = *composite_retrieval::reranking::RerankerPool::from_engines(std::move(engines));
    auto found = run(retrieve_similar_entities(db(), openai, pool, content("tides", "notes", std::nullopt)));
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().kind(), common::AppError::Kind::OpenAI);
    // The permit must be free on the error path too, or a failed retrieval would block later users
    // of this one-engine pool.
    EXPECT_EQ(pool->available_permits(), 1u);
}

}  // namespace
}  // namespace ingestion_pipeline::pipeline::services
