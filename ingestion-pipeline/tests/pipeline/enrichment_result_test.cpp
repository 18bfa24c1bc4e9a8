/*
 * Checks how the model's analysis answer is turned into graph edges, from raw text to stored ids.
 * The text is first read strictly into entities and relationships; a mapper then gives each
 * distinct entity key an id; relationship ends are resolved through that mapper or as ids the
 * model was shown. An end that cannot be resolved is either dropped or fails the whole build,
 * depending on its form. The tests need no database or model, and the last one pins the schema
 * text sent with the request.
 */
#include "ingestion_pipeline/pipeline/enrichment_result.hpp"

#include <gtest/gtest.h>

namespace ingestion_pipeline::pipeline {
namespace {

constexpr std::string_view kEntity = R"({"key": "a", "name": "N", "description": "D", "entity_type": "Idea"})";

// One row of the table below: a name for the trace, the raw answer and whether it must be
// accepted.
struct ReadCase {
    const char* name;
    std::string text;
    bool readable;
};

// Whitespace around the object and unknown keys are accepted, while any other text around it is
// not. A key given twice is refused both at the top level and inside an entity, so no value is
// silently picked over another.
TEST(ReadEnrichmentAnswer, follows_the_strict_reading_rules) {
    const std::string entity(kEntity);
    const ReadCase cases[] = {
        {"empty arrays", R"({"knowledge_entities": [], "relationships": []})", true},
        {"whitespace around", " \n\t{\"knowledge_entities\": [], \"relationships\": []}\r\n", true},
        {"extra keys dropped",
         R"({"knowledge_entities": [{"key": "a", "name": "N", "description": "D", "entity_type": "Idea", "x": 1}], "relationships": [], "note": {}})",
         true},
        {"code fence", "```json\n{\"knowledge_entities\": [], \"relationships\": []}\n```", false},
        {"text after", R"({"knowledge_entities": [], "relationships": []} thanks)", false},
        {"missing relationships", R"({"knowledge_entities": []})", false},
        {"key given twice", R"({"knowledge_entities": [], "knowledge_entities": [], "relationships": []})", false},
        {"entity without description", R"({"knowledge_entities": [{"key": "a", "name": "N", "entity_type": "Idea"}], "relationships": []})",
         false},
        {"number as source", R"({"knowledge_entities": [], "relationships": [{"type": "t", "source": 1, "target": "b"}]})",
         false},
        {"member given twice",
         R"({"knowledge_entities": [{"key": "a", "key": "b", "name": "N", "description": "D", "entity_type": "Idea"}], "relationships": []})",
         false},
        {"not an object", "[]", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto read = LLMEnrichmentResult::read(c.text);
        // The error is only read when there is one, and the message shows only when the outcome
        // differs from the table.
        EXPECT_EQ(read.has_value(), c.readable) << (read ? "" : read.error());
    }
}

TEST(ReadEnrichmentAnswer, keeps_entities_and_relationships_in_order) {
    // The relationships come before the entities here, so reading must not depend on the order of
    // the two top-level keys.
    auto read = LLMEnrichmentResult::read(
        R"({"relationships": [{"type": "RelatedTo", "source": "a", "target": "b"}], "knowledge_entities": [)" +
        std::string(kEntity) + "]}");
    ASSERT_TRUE(read) << read.error();
    ASSERT_EQ(read->knowledge_entities.size(), 1u);
    EXPECT_EQ(read->knowledge_entities[0], (LLMKnowledgeEntity{"a", "N", "D", "Idea"}));
    ASSERT_EQ(read->relationships.size(), 1u);
    EXPECT_EQ(read->relationships[0], (LLMRelationship{"RelatedTo", "a", "b"}));
}

TEST(ParseUuid, accepts_the_four_forms_in_either_case) {
    // Each accepted form comes out in lower case with hyphens. For instance
    // 0F0E0D0C0B0A49098807060504030201 gets its hyphens after digits 8, 12, 16 and 20.
    const std::string want = "0f0e0d0c-0b0a-4909-8807-060504030201";
    for (const char* text : {"0f0e0d0c-0b0a-4909-8807-060504030201", "0F0E0D0C0B0A49098807060504030201",
                             "{0f0e0d0c-0b0a-4909-8807-060504030201}", "urn:uuid:0F0E0D0C-0B0A-4909-8807-060504030201"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(parse_uuid(text), want);
    }
    // The second text is one digit short. The third and fourth have the 36 characters of a
    // hyphenated UUID, but one lacks a hyphen and ends in x, and the other starts with z, so
    // length alone is not enough.
    for (const char* text : {"entity_1", "0f0e0d0c-0b0a-4909-8807-06050403020", "0f0e0d0c0b0a-4909-8807-060504030201x",
                             "zf0e0d0c-0b0a-4909-8807-060504030201"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(parse_uuid(text));
    }
}

TEST(BuildRelationships, links_keys_and_shown_ids_and_drops_unknown_ids) {
    LLMEnrichmentResult answer;
    answer.knowledge_entities = {{"a", "A", "", "Idea"}, {"b", "B", "", "Idea"}};
    const std::string shown = "0f0e0d0c-0b0a-4909-8807-060504030201";
    // The first target is a key, the second a shown id in upper case, and the third a well-formed
    // id that was not shown. The third is dropped without an error, so three relationships give
    // two edges.
    answer.relationships = {{"RelatedTo", "a", "b"},
                            {"SimilarTo", "a", "0F0E0D0C-0B0A-4909-8807-060504030201"},
                            {"RelevantTo", "b", "11111111-2222-4333-8444-555555555555"}};
    auto mapper = answer.create_mapper();
    auto edges = answer.build_relationships("source", "user", mapper, {shown});
    ASSERT_TRUE(edges) << edges.error().display();
    ASSERT_EQ(edges->size(), 2u);
    EXPECT_EQ((*edges)[0].in, *mapper.get_id("a"));
    EXPECT_EQ((*edges)[0].out, *mapper.get_id("b"));
    // The answer had this id in upper case, so equality with `shown` proves that it is brought to
    // lower case before it is matched and stored.
    EXPECT_EQ((*edges)[1].out, shown);
    EXPECT_EQ((*edges)[1].metadata.relationship_type, "SimilarTo");
    EXPECT_EQ((*edges)[1].metadata.source_id, "source");
    EXPECT_EQ((*edges)[1].metadata.user_id, "user");
}

TEST(BuildRelationships, a_key_that_names_nothing_fails_naming_the_source_first) {
    LLMEnrichmentResult answer;
    // Neither end is a key or a UUID, which fails the whole build, unlike an unknown but
    // well-formed id. Both ends are wrong here, so the message shows which is resolved first.
    answer.relationships = {{"RelatedTo", "ghost", "phantom"}};
    auto edges = answer.build_relationships("source", "user", answer.create_mapper(), {});
    ASSERT_FALSE(edges);
    EXPECT_EQ(edges.error().display(),
              "Graph mapper error: Key 'ghost' is not a valid UUID and was not found in the map.");
}

TEST(CreateMapper, gives_one_id_per_distinct_key) {
    LLMEnrichmentResult answer;
    // Three entities hold two distinct keys, since the two entries for a share one id and A gets
    // its own.
    answer.knowledge_entities = {{"a", "A", "", "Idea"}, {"a", "A2", "", "Idea"}, {"A", "A3", "", "Idea"}};
    auto mapper = answer.create_mapper();
    auto a = mapper.get_id("a");
    auto upper = mapper.get_id("A");
    ASSERT_TRUE(a && upper);
    EXPECT_NE(*a, *upper) << "keys compare byte for byte";
    EXPECT_EQ(mapper.get_id("b").error().display(), "Graph mapper error: Key 'b' not found in map.");
}

TEST(AnalysisJsonSchema, is_sent_in_its_fixed_key_order) {
    // The dumped text is compared and not the parsed value, so a change in key order alone fails
    // the test. An object type that sorts its keys would put additionalProperties first. The
    // schema forbids extra keys, although the reader drops them when they occur.
    EXPECT_EQ(analysis_json_schema().dump(),
              R"({"type":"object","properties":{"knowledge_entities":{"type":"array","items":{"type":"object","properties":{"key":{"type":"string"},"name":{"type":"string"},"description":{"type":"string"},"entity_type":{"type":"string"}},"required":["key","name","description","entity_type"],"additionalProperties":false}},"relationships":{"type":"array","items":{"type":"object","properties":{"type":{"type":"string"},"source":{"type":"string"},"target":{"type":"string"}},"required":["type","source","target"],"additionalProperties":false}}},"required":["knowledge_entities","relationships"],"additionalProperties":false})");
}

}  // namespace
}  // namespace ingestion_pipeline::pipeline
