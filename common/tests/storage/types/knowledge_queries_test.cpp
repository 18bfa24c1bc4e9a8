// Knowledge entities and relationships on the real engine: search, edits with a fresh
// embedding, deletion by source, edges and their owners, re-embedding of entities.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/storage/types/knowledge_entity.hpp"
#include "common/storage/types/knowledge_relationship.hpp"
#include "storage/types/content_engine.hpp"
#include "testing/full_reembedding.hpp"
#include "testing/fake_model_service.hpp"

namespace common::storage::types {
namespace {

using engine::kIndexDimensions;
using engine::vector_of;
using ::testing::FakeModelService;
using ::testing::ScriptedAnswer;
namespace routes = ::testing::fake_routes;

// The default source "s1" and the constant vector suit tests that do not look at them. Tests of
// deletion by source pass the source themselves.
KnowledgeEntity entity(std::string name, std::string description, std::string user_id, std::string source_id = "s1",
                       KnowledgeEntityType type = KnowledgeEntityType::Idea) {
    return KnowledgeEntity::make(std::move(source_id), std::move(name), std::move(description), type, std::nullopt,
                                 vector_of(0.5f), std::move(user_id));
}

// Runs against the real database, while embeddings come from a fake model service whose requests
// can be inspected and whose answers can be scripted.
class KnowledgeQueries : public engine::MigratedDatabase {
protected:
    FakeModelService fake;
    // The client takes its address from the fake, so fake has to stay declared above it: members
    // are built in the order of declaration.
    platform::openai::Client ai{"key", fake.base_url()};

    // Reads the edges of every user and source, so a test sees whatever a deletion left behind or
    // a refused store wrongly created.
    std::vector<KnowledgeRelationship> edges() { return select<KnowledgeRelationship>("SELECT * FROM relates_to;"); }

    // The model the patches below embed with is the one in force.
    void put_in_force(const std::string& model) {
        // A patch is refused when its model is not the one in the settings, so tests that expect a
        // patch to succeed must call this first.
        surreal::Object params{{"model", model}, {"dimensions", std::int64_t{kIndexDimensions}}};
        auto set = run(db().query(
            "UPDATE system_settings:current SET embedding_model = $model, embedding_dimensions = $dimensions;", params));
        ASSERT_TRUE(expect_all_ok(set));
    }
};

TEST_F(KnowledgeQueries, entity_with_metadata_reads_back_whole) {
    auto stored = entity("Garden plan", "Beds for spring", "u1");
    // The metadata nests a list inside an object, to show that more than flat text survives
    // storage. In this notation {"a", "b"} becomes an array, since an object would need pairs.
    stored.metadata = nlohmann::json{{"origin", "import"}, {"tags", {"a", "b"}}};
    store(stored);
    EXPECT_EQ(load<KnowledgeEntity>(stored.id), stored);
}

TEST_F(KnowledgeQueries, a_stored_lower_case_type_does_not_read) {
    auto stored = entity("n", "d", "u1");
    store(stored);
    surreal::Object params{{"id", stored.id}};
    // The type is changed by a raw query because the typed record cannot express a wrong name. The
    // check after it shows that the database took the value, so the later failure comes from
    // reading.
    auto changed = run(db().query("UPDATE type::thing('knowledge_entity', $id) SET entity_type = 'idea';", std::move(params)));
    ASSERT_TRUE(expect_ok(changed, 0));
    auto loaded = run(db().get_item<KnowledgeEntity>(stored.id));
    ASSERT_FALSE(loaded);
    // An unreadable row is reported as a database error and not as a missing record.
    EXPECT_EQ(loaded.error().kind(), AppError::Kind::Database);
}

TEST_F(KnowledgeQueries, search_matches_name_or_description_of_the_users_entities) {
    // Three entities of u1 separate a match by name, a match by description and no match. The
    // fourth matches by name but belongs to u2, so it shows whether the search is limited to the
    // owner.
    store(entity("Garden plan", "Beds for spring", "u1"));
    store(entity("Reading list", "Books about gardens <i>and</i> soil", "u1"));
    store(entity("Tax forms", "Due in April", "u1"));
    store(entity("Garden of another user", "Not theirs", "u2"));

    auto hits = run(KnowledgeEntity::search(db(), "soil", "u1", 10));
    ASSERT_TRUE(hits) << hits.error().debug();
    ASSERT_EQ(hits->size(), 1u) << "found by a word of its description only";
    EXPECT_EQ((*hits)[0].name, "Reading list");
    EXPECT_GT((*hits)[0].score, 0.0f);
    EXPECT_EQ((*hits)[0].highlighted_description, "Books about gardens &lt;i&gt;and&lt;/i&gt; soil")
        << "the entity indexes keep no highlights, and what comes back is escaped";

    auto garden = run(KnowledgeEntity::search(db(), "garden", "u1", 10));
    ASSERT_TRUE(garden);
    // The two hits are "Garden plan" by its name and "Reading list" by the word "gardens" in its
    // description. So the search ignores case and also finds the plural.
    EXPECT_EQ(garden->size(), 2u);
    for (const auto& hit : *garden) EXPECT_EQ(hit.user_id, "u1");
    // Hits come back with the best score first. Equal scores are allowed, so the test does not
    // depend on how ties are ordered.
    EXPECT_GE((*garden)[0].score, (*garden)[1].score);
    auto limited = run(KnowledgeEntity::search(db(), "garden", "u1", 1));
    EXPECT_EQ(limited->size(), 1u);
}

TEST_F(KnowledgeQueries, delete_by_source_id_keeps_other_sources_and_other_users) {
    // The deletion needs both source and user to match. The other two entities differ from this
    // one in exactly one of them, so dropping either condition from the query would delete one too
    // many.
    auto gone = entity("a", "a", "u1", "s1");
    auto other_source = entity("b", "b", "u1", "s2");
    auto other_user = entity("c", "c", "u2", "s1");
    for (const auto* e : {&gone, &other_source, &other_user}) store(*e);
    ASSERT_TRUE(run(KnowledgeEntity::delete_by_source_id(db(), "s1", "u1")));
    EXPECT_FALSE(load<KnowledgeEntity>(gone.id));
    EXPECT_TRUE(load<KnowledgeEntity>(other_source.id));
    EXPECT_TRUE(load<KnowledgeEntity>(other_user.id));
    // Deleting a source that has no entities succeeds, so a caller need not check beforehand
    // whether there is anything to delete.
    EXPECT_TRUE(run(KnowledgeEntity::delete_by_source_id(db(), "no-such-source", "u1")));
}

TEST_F(KnowledgeQueries, patch_sets_the_new_fields_and_a_fresh_embedding) {
    auto before = entity("Old", "old", "u1", "s7");
    store(before);
    put_in_force("embed-model");
    auto patched = run(KnowledgeEntity::patch(db(), ai, before.id, "u1", "Garden plan", "Beds for spring",
                                              KnowledgeEntityType::TextSnippet, "embed-model", kIndexDimensions));
    ASSERT_TRUE(patched) << patched.error().debug();

    // The embedded text is made from the new name, description and type, not from the old ones.
    // Changing this format would leave stored vectors out of step with newly made ones.
    const std::string input = "name: Garden plan, description: Beds for spring, type: TextSnippet";
    auto sent = fake.requests_to(routes::kEmbeddings);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(nlohmann::json::parse(sent[0].body)["input"][0], input);
    EXPECT_EQ(nlohmann::json::parse(sent[0].body)["model"], "embed-model");

    auto after = load<KnowledgeEntity>(before.id);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->name, "Garden plan");
    EXPECT_EQ(after->description, "Beds for spring");
    EXPECT_EQ(after->entity_type, KnowledgeEntityType::TextSnippet);
    // The expected vector is computed from the same input text, so equality shows that the stored
    // embedding is the answer to this request and not the constant vector the entity started with.
    EXPECT_EQ(after->embedding, ::testing::fake_embedding(input, kIndexDimensions));
    // A patch leaves the creation time and the source alone. Keeping the source matters, because
    // deletion by source would otherwise miss a patched entity.
    EXPECT_EQ(after->created_at, before.created_at);
    EXPECT_EQ(after->source_id, "s7");
    EXPECT_GT(after->updated_at, before.updated_at);
}

TEST_F(KnowledgeQueries, patch_refuses_missing_and_foreign_entities_and_embedding_failures) {
    auto theirs = entity("Theirs", "kept", "u2");
    store(theirs);
    auto mine = entity("Mine", "kept", "u1");
    store(mine);
    put_in_force("embed-model");
    struct Case {
        const char* name;
        std::string id;
        std::optional<ScriptedAnswer> answer;
        AppError::Kind kind;
        std::string model = "embed-model";
    };
    // The third row aims at another user's entity but expects the model service's error, so the
    // embedding is requested before ownership is judged. The last row uses the caller's own
    // entity, which leaves the outdated model as the sole reason to refuse.
    const Case cases[] = {
        {"another user's entity", theirs.id, std::nullopt, AppError::Kind::NotFound},
        {"a missing entity", "no-such-id", std::nullopt, AppError::Kind::NotFound},
        {"the model service fails", theirs.id, ScriptedAnswer::error(500, "down"), AppError::Kind::OpenAI},
        {"a vector of a model no longer in force", mine.id, std::nullopt, AppError::Kind::Database, "old-model"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Rows without a scripted answer get the fake's normal embedding, so their refusal must
        // come from a later step.
        if (c.answer) fake.script(routes::kEmbeddings, *c.answer);
        auto patched = run(KnowledgeEntity::patch(db(), ai, c.id, "u1", "New", "new", KnowledgeEntityType::Page,
                                                  c.model, kIndexDimensions));
        ASSERT_FALSE(patched);
        EXPECT_EQ(patched.error().kind(), c.kind) << patched.error().debug();
        // Just the "old-model" row may count as a model change. The other errors must not, or a
        // caller could not tell the cases apart.
        EXPECT_EQ(is_embedding_model_change(patched.error()), c.model != "embed-model");
        if (c.kind == AppError::Kind::NotFound) {
            // A foreign entity and a missing one give the same kind and text, so the answer does
            // not reveal that the id exists.
            EXPECT_EQ(*patched.error().message(), "Entity not found");
        }
    }
    // Both entities are compared whole, which shows that a refused patch changed neither a field
    // nor the update time.
    EXPECT_EQ(load<KnowledgeEntity>(theirs.id), theirs);
    EXPECT_EQ(load<KnowledgeEntity>(mine.id), mine);
    EXPECT_FALSE(load<KnowledgeEntity>("no-such-id")) << "a patch never creates a record";
}

// ---- Relationships -----------------------------------------------------------------------

TEST_F(KnowledgeQueries, store_relationship_keeps_any_text_and_reads_back_plain_ids) {
    auto a = entity("a", "a", "u1");
    auto b = entity("b", "b", "u1");
    store(a);
    store(b);
    // The relation text holds both kinds of quotes, a semicolon and a statement. It would break
    // the query if it were joined into the query text, so it must travel as a value.
    auto edge = KnowledgeRelationship::make(a.id, b.id, "u1", "s1", "it's part of \"the\" plan; DELETE relates_to;");
    auto stored = run(KnowledgeRelationship::store_relationship(db(), edge));
    ASSERT_TRUE(stored) << stored.error().debug();
    // The read edge equals the one that was made, so its two ends come back as plain entity ids
    // and not as record ids with a table name.
    EXPECT_EQ(edges(), std::vector<KnowledgeRelationship>{edge});

    // The copy keeps the edge's id and changes just the metadata. Storing it must fail and not
    // overwrite, or an existing edge could be handed to another source.
    auto reused = edge;
    reused.metadata = {"u1", "s9", "rewritten"};
    auto again = run(KnowledgeRelationship::store_relationship(db(), reused));
    ASSERT_FALSE(again) << "an edge id is used once";
    EXPECT_EQ(again.error().kind(), AppError::Kind::Database);
    EXPECT_EQ(edges(), std::vector<KnowledgeRelationship>{edge}) << "the existing edge keeps its metadata";
}

TEST_F(KnowledgeQueries, store_relationship_refuses_ends_that_are_not_the_owners_entities) {
    auto mine = entity("mine", "m", "u1");
    auto theirs = entity("theirs", "t", "u2");
    store(mine);
    store(theirs);
    struct Case {
        const char* name;
        std::string in;
        std::string out;
    };
    // The edge is stored for u1, so both ends have to be entities of u1. Source and target are
    // tried separately, because a check on one end would let the other through.
    const Case cases[] = {
        {"the target is another user's", mine.id, theirs.id},
        {"the source is another user's", theirs.id, mine.id},
        {"the target does not exist", mine.id, "no-such-entity"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto stored = run(KnowledgeRelationship::store_relationship(
            db(), KnowledgeRelationship::make(c.in, c.out, "u1", "s1", "links")));
        ASSERT_FALSE(stored);
        // A foreign end and a missing end give the same kind of error, so the caller cannot tell
        // which of the two it was.
        EXPECT_EQ(stored.error().kind(), AppError::Kind::NotFound);
    }
    EXPECT_TRUE(edges().empty());
}

TEST_F(KnowledgeQueries, delete_relationships_by_source_id_keeps_other_sources_and_users) {
    auto a = entity("a", "a", "u1");
    auto b = entity("b", "b", "u1");
    // The second user needs two entities of their own, because an edge is refused when an end
    // belongs to somebody else.
    auto c = entity("c", "c", "u2");
    auto d = entity("d", "d", "u2");
    for (const auto* e : {&a, &b, &c, &d}) store(*e);
    // The three edges vary source and user one at a time. Deleting "s1" for u1 matches the first;
    // the second has source "s2" and the third belongs to u2, so two remain.
    auto gone = KnowledgeRelationship::make(a.id, b.id, "u1", "s1", "x");
    auto other_source = KnowledgeRelationship::make(b.id, a.id, "u1", "s2", "x");
    auto other_user = KnowledgeRelationship::make(c.id, d.id, "u2", "s1", "x");
    for (const auto* e : {&gone, &other_source, &other_user})
        ASSERT_TRUE(run(KnowledgeRelationship::store_relationship(db(), *e)));

    ASSERT_TRUE(run(KnowledgeRelationship::delete_relationships_by_source_id(db(), "s1", "u1")));
    auto left = edges();
    ASSERT_EQ(left.size(), 2u);
    for (const auto& edge : left) EXPECT_NE(edge.id, gone.id);
}

TEST_F(KnowledgeQueries, delete_relationship_by_id_answers_by_owner) {
    auto a = entity("a", "a", "u1");
    auto b = entity("b", "b", "u1");
    store(a);
    store(b);
    auto edge = KnowledgeRelationship::make(a.id, b.id, "u1", "s1", "x");
    ASSERT_TRUE(run(KnowledgeRelationship::store_relationship(db(), edge)));

    // Here a foreign owner gets an Auth error, unlike the entity patch, which answers NotFound.
    // The edge is counted afterwards to show that the refusal deleted nothing.
    auto foreign = run(KnowledgeRelationship::delete_relationship_by_id(db(), edge.id, "u2"));
    ASSERT_FALSE(foreign);
    EXPECT_EQ(foreign.error().kind(), AppError::Kind::Auth);
    EXPECT_EQ(*foreign.error().message(), "Not authorized to delete relationship");
    EXPECT_EQ(edges().size(), 1u);

    // Deleting an unknown id is an error and names the id, whereas deletion by source accepts that
    // nothing matches.
    auto missing = run(KnowledgeRelationship::delete_relationship_by_id(db(), "no-such-edge", "u1"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), AppError::Kind::NotFound);
    EXPECT_EQ(*missing.error().message(), "Relationship no-such-edge not found");

    ASSERT_TRUE(run(KnowledgeRelationship::delete_relationship_by_id(db(), edge.id, "u1")));
    EXPECT_TRUE(edges().empty());
}

// ---- Re-embedding ------------------------------------------------------------------------

TEST_F(KnowledgeQueries, reembedding_entities_embeds_name_description_and_type) {
    // The entities differ in owner, source and type, because re-embedding works over the whole
    // table and not for one user.
    std::vector<KnowledgeEntity> entities = {entity("Garden plan", "Beds", "u1", "s1", KnowledgeEntityType::Project),
                                             entity("Other", "Notes", "u2", "s2", KnowledgeEntityType::TextSnippet)};
    for (const auto& e : entities) store(e);
    // A batch size of 1 makes two entities need more than one batch, so moving on to the next
    // batch is covered too. Without retry waits a failure shows at once.
    const ReembeddingOptions quick{.retry_waits = {}, .batch_size = 1};
    auto done = run(full_reembedding(db(), ai, "embed-model", 8, quick));
    ASSERT_TRUE(done) << done.error().debug();
    for (const auto& e : entities) {
        SCOPED_TRACE(e.name);
        auto after = load<KnowledgeEntity>(e.id);
        ASSERT_TRUE(after);
        // The expected text comes from the same function that builds the input for entities, so
        // this checks which fields are used while the patch test pins the exact wording.
        auto input = KnowledgeEntity::embedding_input(e.name, e.description, e.entity_type);
        EXPECT_EQ(after->embedding, ::testing::fake_embedding(input, 8));
    }
    // The blank after the number keeps "DIMENSION 8 " from matching a longer number such as 80.
    EXPECT_NE(index_definition("knowledge_entity", "idx_embedding_entities").find("DIMENSION 8 "), std::string::npos);
}

TEST_F(KnowledgeQueries, reembedding_without_entities_only_redefines_the_index) {
    // With nothing to embed the index still has to take the new dimension, or entities stored
    // later would not fit it. The last check shows that no embedding was requested.
    ASSERT_TRUE(run(full_reembedding(db(), ai, "embed-model", 16, {})));
    EXPECT_NE(index_definition("knowledge_entity", "idx_embedding_entities").find("DIMENSION 16 "), std::string::npos);
    EXPECT_TRUE(fake.requests_to(routes::kEmbeddings).empty());
}

}  // namespace
}  // namespace common::storage::types
