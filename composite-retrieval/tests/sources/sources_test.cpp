// The vector, full-text and graph sources on the real engine, with a second user whose records
// sit nearer the query.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "composite_retrieval/fts.hpp"
#include "composite_retrieval/graph.hpp"
#include "composite_retrieval/vector.hpp"
#include "engine_fixture.hpp"

namespace composite_retrieval {
namespace {

using testing::at_distance;
using testing::query_vector;

// Adds nothing to the shared fixture; it gives these tests their suite name.
class Sources : public testing::EngineTest {};

TEST_F(Sources, knn_returns_k_of_the_callers_rows_though_another_users_are_nearer) {
    std::vector<common::storage::types::TextChunk> rows;
    // The other user's 80 rows lie at 0.01 to 0.089 and the caller's 25 at 0.5 to 0.74. A search
    // that took the 20 nearest rows first and filtered by user afterwards would return nothing.
    for (int i = 0; i < 80; ++i) rows.push_back(chunk("theirs", "u2", "s2", at_distance(0.01f + 0.001f * i, 2)));
    for (int i = 0; i < 25; ++i) rows.push_back(chunk("mine", "u1", "s1", at_distance(0.5f + 0.01f * i, 3)));
    insert(rows);
    auto found = run(vector::find_items_by_vector_similarity<TextChunk>(20, query_vector(), db(), "u1"));
    ASSERT_TRUE(found) << found.error().debug();
    ASSERT_EQ(found->size(), 20u);
    for (const auto& c : *found) {
        EXPECT_EQ(c.chunk.user_id, "u1");
        EXPECT_TRUE(c.chunk.embedding.empty()) << "records are loaded without their embeddings";
        // A source fills in its own signal only. The others stay absent, not zero, because fusion
        // treats the two differently, and fused keeps its initial 0.
        EXPECT_FALSE(c.scores.fts);
        EXPECT_FALSE(c.scores.graph);
        EXPECT_EQ(c.fused, 0.0f);
    }
    // Similarity is relative to the rows found, so the caller's nearest row gets 1.0 even at
    // distance 0.5.
    EXPECT_EQ((*found)[0].scores.vector, 1.0f);
}

TEST_F(Sources, similarities_spread_over_the_distances_in_row_order) {
    auto near = entity("near", "u1", "s", at_distance(0.2f));
    auto mid = entity("mid", "u1", "s", at_distance(0.4f));
    auto far = entity("far", "u1", "s", at_distance(0.6f));
    // Stored out of order, so the expected order can only come from the distances.
    insert(std::vector{far, near, mid});
    auto found = run(vector::find_items_by_vector_similarity<KnowledgeEntity>(15, query_vector(), db(), "u1"));
    ASSERT_TRUE(found) << found.error().debug();
    ASSERT_EQ(found->size(), 3u);
    EXPECT_EQ((*found)[0].entity.name, "near");
    // The scores run from 1 at the nearest row to 0 at the farthest: for distance 0.4 between 0.2
    // and 0.6 that is 1 - 0.2 / 0.4 = 0.5.
    EXPECT_NEAR(*(*found)[0].scores.vector, 1.0f, 1e-5);
    EXPECT_NEAR(*(*found)[1].scores.vector, 0.5f, 1e-5);
    EXPECT_NEAR(*(*found)[2].scores.vector, 0.0f, 1e-5);
}

TEST_F(Sources, one_row_scores_by_its_distance_alone) {
    insert(std::vector{entity("only", "u1", "s", at_distance(0.5f))});
    auto found = run(vector::find_items_by_vector_similarity<KnowledgeEntity>(15, query_vector(), db(), "u1"));
    ASSERT_TRUE(found);
    ASSERT_EQ(found->size(), 1u);
    // A single row has no spread to scale over, so its score is 1 / (1 + distance), here 1 / 1.5
    // or about 0.667.
    EXPECT_NEAR(*(*found)[0].scores.vector, 1.0f / 1.5f, 1e-5);
    // A user without rows gets a successful, empty result and not an error.
    auto none = run(vector::find_items_by_vector_similarity<KnowledgeEntity>(15, query_vector(), db(), "nobody"));
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
}

TEST_F(Sources, fts_sums_name_and_description_scores_for_the_user_only) {
    // The first row matches in name and description, the second in description only and the third
    // in neither. The fourth matches too but belongs to u2, so it must not appear.
    insert(std::vector{entity("Tomato", "u1", "s", at_distance(0.5f), "red tomato sauce"),
                       entity("Sauce", "u1", "s", at_distance(0.5f), "tomato based"),
                       entity("Other", "u1", "s", at_distance(0.5f), "nothing here"),
                       entity("Tomato", "u2", "s", at_distance(0.5f), "tomato tomato")});
    auto found = run(fts::find_items_by_fts<KnowledgeEntity>(10, "tomato", db(), "knowledge_entity", "u1"));
    ASSERT_TRUE(found) << found.error().debug();
    ASSERT_EQ(found->size(), 2u);
    EXPECT_EQ((*found)[0].entity.name, "Tomato") << "matched in both fields";
    EXPECT_GT(*(*found)[0].scores.fts, *(*found)[1].scores.fts);
    for (const auto& c : *found) {
        EXPECT_EQ(c.entity.user_id, "u1");
        EXPECT_FALSE(c.scores.vector);
        EXPECT_TRUE(c.entity.embedding.empty());
    }
}

TEST_F(Sources, fts_refuses_tables_without_full_text_configuration) {
    // The table name is matched exactly, case included: "Text_Chunk" is refused although
    // "text_chunk" is accepted. The refusal repeats the name as the caller wrote it.
    for (const char* table : {"text_content", "Text_Chunk"}) {
        auto found = run(fts::find_items_by_fts<TextChunk>(10, "x", db(), table, "u1"));
        ASSERT_FALSE(found);
        EXPECT_EQ(found.error().display(), std::string("Validation error: FTS not configured for table '") + table + "'");
    }
}

TEST_F(Sources, fts_of_chunks_matches_stems_and_binds_odd_terms) {
    // The stored word is "gardens" and the query is "garden", so the match depends on stemming.
    insert(std::vector{chunk("The gardens were watered", "u1", "s"), chunk("Nothing", "u1", "s")});
    auto found = run(fts::find_items_by_fts<TextChunk>(20, "garden", db(), "text_chunk", "u1"));
    ASSERT_TRUE(found) << found.error().debug();
    ASSERT_EQ(found->size(), 1u);
    // Empty, blank and punctuation-only terms must succeed as queries. The one holding a DELETE
    // must be handled as search text, never as a statement.
    for (const char* odd : {"", "   ", "'; DELETE text_chunk; --", "!!"}) {
        auto odd_found = run(fts::find_items_by_fts<TextChunk>(20, odd, db(), "text_chunk", "u1"));
        ASSERT_TRUE(odd_found) << odd_found.error().debug();
    }
    // The chunk is still found, so none of the odd terms changed the table.
    auto still = run(fts::find_items_by_fts<TextChunk>(20, "garden", db(), "text_chunk", "u1"));
    EXPECT_EQ(still->size(), 1u);
}

// The rows the full-text search must give: every user's matches, the owner's kept, best first,
// equal scores by id.
template <class T>
std::vector<std::pair<std::string, float>> reference_fts(const common::storage::db::SurrealDbClient& db,
                                                         std::string_view table, std::string_view filter,
                                                         std::string_view score, std::size_t limit) {
    // The search term and the user are fixed here, so the reference fits only data seeded around
    // "lantern" for u1; table, filter and score are spliced into the query text.
    platform::surreal::Object params{{"terms", "lantern"}, {"user_id", "u1"}, {"limit", limit}};
    // The inner query scores the matches of all users and the outer one filters by owner before
    // the limit applies. Limiting first would let another user's better matches push out the
    // owner's rows.
    auto answer = ::testing::database::run(db.query(
        fmt::format("SELECT id, fts_score FROM (SELECT id, user_id, {} AS fts_score FROM {} WHERE {}) WHERE user_id = "
                    "$user_id ORDER BY fts_score DESC, id LIMIT $limit;",
                    score, table, filter),
        std::move(params)));
    std::vector<std::pair<std::string, float>> rows;
    const auto* list = (*answer)[0].result.as_array();
    EXPECT_TRUE(list);
    if (!list) return rows;
    // The bare key is taken from the record id, so that it compares equal to the plain ids from
    // rows_of.
    for (const auto& row : *list)
        rows.emplace_back(platform::surreal::raw_key(*row["id"].as_record_id()->key), float(row["fts_score"].as_double().value_or(0.0)));
    return rows;
}

// Reduces candidates of either kind to id and full-text score, the same shape as the reference
// rows. The score is dereferenced unchecked, so pass only candidates that came from the full-text
// search.
template <class Candidate>
std::vector<std::pair<std::string, float>> rows_of(const std::vector<Candidate>& found) {
    std::vector<std::pair<std::string, float>> rows;
    for (const auto& c : found) {
        if constexpr (std::is_same_v<Candidate, EntityCandidate>) rows.emplace_back(c.entity.id, *c.scores.fts);
        else rows.emplace_back(c.chunk.id, *c.scores.fts);
    }
    return rows;
}

TEST_F(Sources, fts_gives_the_same_rows_whether_other_users_hold_more_matches_or_none) {
    // The number in search::score matches the one in the @0@ or @1@ operator of the filter. A row
    // matched by one field only has no score for the other, and counting that as 0 keeps the sum a
    // number.
    const std::string chunk_score = "IF search::score(0) != NONE THEN search::score(0) ELSE 0 END";
    const std::string entity_score = "(IF search::score(0) != NONE THEN search::score(0) ELSE 0 END) + "
                                     "(IF search::score(1) != NONE THEN search::score(1) ELSE 0 END)";
    const std::string chunk_filter = "(chunk @0@ $terms)", entity_filter = "(name @0@ $terms OR description @1@ $terms)";
    // Many equal scores, so the limits cut inside a tie.
    auto seed = [&](const std::string& user, int count) {
        std::vector<common::storage::types::TextChunk> chunks;
        std::vector<common::storage::types::KnowledgeEntity> entities;
        // i % 3 gives the text one to three uses of "lantern", and i % 2 decides whether an
        // entity's name matches as well, so scores repeat across many rows.
        for (int i = 0; i < count; ++i) {
            std::string text = "lantern";
            for (int k = 0; k < i % 3; ++k) text += " lantern";
            text += " meadow river stone";
            chunks.push_back(chunk(text, user, "s"));
            entities.push_back(entity(i % 2 ? "Lantern" : "Meadow", user, "s", testing::at_distance(0.5f), text));
        }
        insert(chunks);
        insert(entities);
    };
    // The reference is queried anew on each call, so scores may shift as rows are added; what must
    // hold is that both agree on the same stored data.
    auto compare = [&](const char* when) {
        auto chunks = run(fts::find_items_by_fts<TextChunk>(20, "lantern", db(), "text_chunk", "u1"));
        ASSERT_TRUE(chunks) << chunks.error().debug();
        // The pairs are compared exactly and in sequence, so ids, scores and the order within ties
        // must all agree.
        EXPECT_EQ(rows_of(*chunks), reference_fts<TextChunk>(db(), "text_chunk", chunk_filter, chunk_score, 20)) << when;
        auto entities = run(fts::find_items_by_fts<KnowledgeEntity>(10, "lantern", db(), "knowledge_entity", "u1"));
        ASSERT_TRUE(entities) << entities.error().debug();
        EXPECT_EQ(rows_of(*entities), reference_fts<KnowledgeEntity>(db(), "knowledge_entity", entity_filter, entity_score, 10))
            << when;
        // Two empty or short lists would also compare equal; the sizes make sure that the limits
        // were really reached.
        EXPECT_EQ(chunks->size(), 20u);
        EXPECT_EQ(entities->size(), 10u);
    };
    // Thirty matches are more than either limit of 20 or 10, so the search has to cut even before
    // the second user's rows exist.
    seed("u1", 30);
    compare("the user's rows alone");
    seed("u2", 90);
    compare("another user's matches beside them");
}

TEST_F(Sources, neighbours_once_in_order_never_self_nor_other_users_edges) {
    auto seed = entity("seed", "u1", "s");
    auto a = entity("a", "u1", "s");
    auto b = entity("b", "u1", "s");
    auto foreign = entity("f", "u2", "s");
    insert(std::vector{seed, a, b, foreign});
    // The entity a is linked in both directions and must still come back once, b is reached only
    // by an edge that points at the seed, and the seed's edge to itself must yield nothing.
    relate(seed, a, "u1");
    relate(a, seed, "u1", "again");
    relate(b, seed, "u1");
    relate(seed, seed, "u1");
    // These two edges belong to u2. The first must not bring in the foreign entity, and the second
    // runs beside u1's own edges to a and must not add it again.
    relate_unchecked(seed, foreign, "u2");
    relate_unchecked(seed, a, "u2");
    auto found = run(graph::find_neighbor_entities(db(), seed.id, "u1", 6));
    ASSERT_TRUE(found) << found.error().debug();
    std::vector<std::string> names;
    for (const auto& e : *found) names.push_back(e.name);
    // Order follows the edge ids, which this test does not choose, so only the set of names is
    // compared.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a", "b"}));
    // The only edge at this entity belongs to u2, so u1 gets an empty success.
    auto lonely = run(graph::find_neighbor_entities(db(), foreign.id, "u1", 6));
    ASSERT_TRUE(lonely);
    EXPECT_TRUE(lonely->empty());
}

TEST_F(Sources, neighbour_limit_cuts_ids_before_loading) {
    auto seed = entity("seed", "u1", "s");
    std::vector<common::storage::types::KnowledgeEntity> all{seed};
    for (int i = 0; i < 8; ++i) all.push_back(entity("n" + std::to_string(i), "u1", "s"));
    insert(all);
    // Starts at 1 because all[0] is the seed itself.
    for (int i = 1; i <= 8; ++i) relate(seed, all[i], "u1");
    auto six = run(graph::find_neighbor_entities(db(), seed.id, "u1", 6));
    ASSERT_TRUE(six);
    EXPECT_EQ(six->size(), 6u);
    // A limit of 0 means no limit: all eight neighbours come back, not none.
    auto every = run(graph::find_neighbor_entities(db(), seed.id, "u1", 0));
    ASSERT_TRUE(every);
    EXPECT_EQ(every->size(), 8u);
}

TEST_F(Sources, neighbour_limit_keeps_the_ends_of_the_first_edges_by_id_in_both_directions) {
    auto seed = entity("seed", "u1", "s");
    std::vector<common::storage::types::KnowledgeEntity> all{seed};
    for (int i = 0; i < 6; ++i) all.push_back(entity("n" + std::to_string(i), "u1", "s"));
    insert(all);
    // Edge ids run against the order of writing; the odd ones point at the seed.
    for (int i = 0; i < 6; ++i) {
        // The index runs backwards, so n5 is written first with edge-5 and n0 last with edge-0;
        // each entity shares its number with its edge. Taking edges in the order of writing would
        // give n5, n4, n3, and following only outgoing ones n1, n3, n5.
        const auto& other = all[6 - i];
        auto edge = i % 2 ? common::storage::types::KnowledgeRelationship::make(other.id, seed.id, "u1", "s", "related")
                          : common::storage::types::KnowledgeRelationship::make(seed.id, other.id, "u1", "s", "related");
        edge.id = "edge-" + std::to_string(5 - i);
        auto stored = run(common::storage::types::KnowledgeRelationship::store_relationship(db(), edge));
        ASSERT_TRUE(stored) << stored.error().debug();
    }
    auto three = run(graph::find_neighbor_entities(db(), seed.id, "u1", 3));
    ASSERT_TRUE(three) << three.error().debug();
    std::vector<std::string> names;
    // The names are left unsorted on purpose, since the order of the result is part of what is
    // checked.
    for (const auto& e : *three) names.push_back(e.name);
    // edge-0, edge-1 and edge-2 were written last: from n0, to n1, from n2.
    EXPECT_EQ(names, (std::vector<std::string>{"n0", "n1", "n2"}));
}

// Each read names the record's fields but its vector: the rest arrives as it was stored.
TEST_F(Sources, every_read_brings_the_stored_record_but_its_vector) {
    auto seed = entity("seed", "u1", "s1", at_distance(0.2f), "the seed");
    // Nested metadata with a string and a number shows that free-form fields survive the read as
    // well.
    seed.metadata = nlohmann::json{{"origin", "import"}, {"pages", 4}};
    auto near = entity("near", "u1", "s1", at_distance(0.3f), "next to it");
    auto piece = chunk("a chunk of text", "u1", "s1", at_distance(0.2f));
    insert(std::vector{seed, near});
    insert(std::vector{piece});
    relate(seed, near, "u1");
    // The record is taken by value, so the original keeps its vector and only the expected copy
    // loses it.
    auto without_vector = [](auto record) {
        record.embedding.clear();
        return record;
    };

    auto entities = run(vector::find_items_by_vector_similarity<KnowledgeEntity>(5, query_vector(), db(), "u1"));
    ASSERT_TRUE(entities) << entities.error().debug();
    ASSERT_EQ(entities->size(), 2u);
    // The seed lies at 0.2 and the other entity at 0.3, which fixes the positions compared here.
    EXPECT_EQ((*entities)[0].entity, without_vector(seed));
    EXPECT_EQ((*entities)[1].entity, without_vector(near));
    auto chunks = run(vector::find_items_by_vector_similarity<TextChunk>(5, query_vector(), db(), "u1"));
    ASSERT_TRUE(chunks) << chunks.error().debug();
    ASSERT_EQ(chunks->size(), 1u);
    EXPECT_EQ((*chunks)[0].chunk, without_vector(piece));

    // The edge runs from seed to near, so asking from near also covers loading a neighbour through
    // an incoming edge.
    auto neighbours = run(graph::find_neighbor_entities(db(), near.id, "u1", 6));
    ASSERT_TRUE(neighbours) << neighbours.error().debug();
    EXPECT_EQ(*neighbours, std::vector{without_vector(seed)});

    auto by_source = run(graph::find_entities_by_source_ids<TextChunk>({"s1"}, "text_chunk", "u1", db()));
    ASSERT_TRUE(by_source) << by_source.error().debug();
    EXPECT_EQ(*by_source, std::vector{without_vector(piece)});
    auto entities_by_source =
        run(graph::find_entities_by_source_ids<KnowledgeEntity>({"s1"}, "knowledge_entity", "u1", db()));
    ASSERT_TRUE(entities_by_source) << entities_by_source.error().debug();
    ASSERT_EQ(entities_by_source->size(), 2u);
    // Rows are paired by id, so this check relies on no particular order from the lookup by
    // source.
    for (const auto& e : *entities_by_source) EXPECT_EQ(e, without_vector(e.id == seed.id ? seed : near));
}

TEST_F(Sources, records_by_source_only_of_the_user) {
    // Each of the other rows fails one condition: "b" has the right user but another source, and
    // "c" has the right source but another user.
    insert(std::vector{chunk("a", "u1", "s1"), chunk("b", "u1", "s2"), chunk("c", "u2", "s1")});
    auto found = run(graph::find_entities_by_source_ids<TextChunk>({"s1"}, "text_chunk", "u1", db()));
    ASSERT_TRUE(found) << found.error().debug();
    ASSERT_EQ(found->size(), 1u);
    EXPECT_EQ((*found)[0].chunk, "a");
    EXPECT_TRUE((*found)[0].embedding.empty());
    // An empty list of sources selects nothing and succeeds; it does not mean all sources.
    auto none = run(graph::find_entities_by_source_ids<TextChunk>({}, "text_chunk", "u1", db()));
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace composite_retrieval
