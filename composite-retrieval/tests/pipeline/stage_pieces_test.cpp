// The stages' pure pieces: merging, seeds and neighbours, chunk boosts, survivors, rerank
// documents and results, the cut to rerank_keep_top after a rerank, assembly within the token budget.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "composite_retrieval/pipeline/stages.hpp"
#include "testing/database.hpp"
#include "testing/run_sync.hpp"

namespace composite_retrieval::pipeline::stages {
namespace {

// Calls the pieces of the stages directly on hand-made candidates, so that scores, order and cuts
// can be checked without a search, a model or a reranker. The early pieces work on maps keyed by
// id, where signals are merged, raised and fused; the later ones work on a context and change its
// lists in place. Many expected values follow from the default tuning, so a changed default also
// moves the numbers in later tests.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
using scoring::kFusionWeights;

// Awaits a stage that returns nothing and yields `true`, which gives the synchronous runner a
// value to hand back.
asio::awaitable<bool> finished(asio::awaitable<void> work) {
    co_await std::move(work);
    co_return true;
}

// The fused score is set by hand and not computed from `scores`, so a test can tell a recomputed
// value from one left alone.
EntityCandidate entity(std::string id, float fused, std::string source = "s", SignalScores scores = {}) {
    EntityCandidate c;
    c.entity.id = std::move(id);
    c.entity.source_id = std::move(source);
    c.entity.name = "name " + c.entity.id;
    c.entity.description = "about " + c.entity.id;
    c.scores = scores;
    c.fused = fused;
    return c;
}

// Signal scores stay unset unless a test fills them in; the ranking tests below order chunks by
// `fused`.
ChunkCandidate chunk(std::string id, std::string source, float fused, std::string text = "text") {
    ChunkCandidate c;
    c.chunk.id = std::move(id);
    c.chunk.source_id = std::move(source);
    c.chunk.chunk = std::move(text);
    c.fused = fused;
    return c;
}

// The pure pieces never touch the handles; a context still needs them.
struct Fixture : ::testing::database::DatabaseTest {
    platform::openai::Client openai{"key", "http://127.0.0.1:9/v1"};
    // The absent lease is what makes the rerank stage leave the list alone in the keep-top test.
    RetrievalContext context() { return RetrievalContext(db(), openai, "q", "u", RetrievalTuning::defaults(), std::nullopt); }
};

// The worked numbers further down rest on these values. For example, the decay of 0.75 and the
// inheritance of 0.60 turn a seed score of 0.80 into a graph score of 0.60 and a vector score of
// 0.36.
TEST(Tuning, defaults_in_field_order) {
    const auto t = RetrievalTuning::defaults();
    EXPECT_EQ(t.vector_entity_take, 15u);
    EXPECT_EQ(t.vector_chunk_take, 20u);
    EXPECT_EQ(t.fts_entity_take, 10u);
    EXPECT_EQ(t.fts_chunk_take, 20u);
    EXPECT_EQ(t.min_surviving_entities, 10u);
    EXPECT_EQ(t.chunk_token_budget, 2800u);
    EXPECT_EQ(t.chars_per_token, 4u);
    EXPECT_EQ(t.max_chunks_per_entity, 4u);
    EXPECT_EQ(t.graph_seed_limit, 5u);
    EXPECT_EQ(t.graph_neighbor_limit, 6u);
    EXPECT_EQ(t.rerank_keep_top, 8u);
    EXPECT_EQ(t.min_surviving_score, 0.35f);
    EXPECT_EQ(t.graph_score_decay, 0.75f);
    EXPECT_EQ(t.graph_seed_min_score, 0.40f);
    EXPECT_EQ(t.graph_vector_inheritance, 0.60f);
    EXPECT_EQ(t.rerank_blend_weight, 0.65f);
    EXPECT_FALSE(t.rerank_score_only);
}

TEST(Tuning, refuses_chars_per_token_of_zero) {
    auto t = RetrievalTuning::defaults();
    EXPECT_TRUE(t.checked());
    // The token estimate divides by this value, so zero has to be refused before any estimate is
    // made.
    t.chars_per_token = 0;
    auto checked = t.checked();
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().kind(), common::AppError::Kind::Validation);
}

TEST(Merge, a_known_id_takes_the_incoming_signals_and_keeps_its_record) {
    std::unordered_map<std::string, EntityCandidate> map;
    // `a` arrives first with only a vector score, then with only a full-text score. The merge
    // fills in 0.4, and the absent incoming vector score does not erase 0.9. The record is that of
    // the first arrival, hence `s1` and not `s2`.
    merge_entity_candidates(map, {entity("a", 0, "s1", {std::nullopt, 0.9f, std::nullopt})});
    auto fts = entity("a", 0, "s2", {0.4f, std::nullopt, std::nullopt});
    merge_entity_candidates(map, {fts, entity("b", 0, "s1", {0.1f, std::nullopt, std::nullopt})});
    ASSERT_EQ(map.size(), 2u);
    EXPECT_EQ(map["a"].scores, (SignalScores{0.4f, 0.9f, std::nullopt}));
    EXPECT_EQ(map["a"].entity.source_id, "s1");
}

TEST(Normalize, one_fts_hit_scores_one_and_the_lowest_of_many_zero) {
    // With a single hit the minimum equals the maximum, and a min-max scale would divide by zero.
    // The result is 1, whatever the raw 7.5.
    std::vector<EntityCandidate> one{entity("a", 0, "s", {7.5f, std::nullopt, std::nullopt})};
    normalize_entity_fts_scores(one);
    EXPECT_EQ(one[0].scores.fts, 1.0f);
    std::vector<ChunkCandidate> many{chunk("x", "s", 0), chunk("y", "s", 0)};
    // Minimum 1 and maximum 3 give (3 - 1) / 2 = 1 and (1 - 1) / 2 = 0. The zero is a stored
    // score, not an absent one.
    many[0].scores.fts = 3.0f;
    many[1].scores.fts = 1.0f;
    normalize_chunk_fts_scores(many);
    EXPECT_EQ(many[0].scores.fts, 1.0f);
    EXPECT_EQ(many[1].scores.fts, 0.0f) << "still present";
}

TEST(Seeds, qualify_at_the_minimum_never_as_nan_and_are_cut_to_the_limit) {
    std::unordered_map<std::string, EntityCandidate> map;
    // Seven of the nine pass. The limit of 5 then keeps 0.9 down to 0.5 and drops 0.45 and 0.40.
    const float scores[] = {0.40f, 0.3999f, kNaN, 0.9f, 0.8f, 0.7f, 0.6f, 0.5f, 0.45f};
    int i = 0;
    for (float s : scores) {
        auto id = "e" + std::to_string(i++);
        map[id] = entity(id, s);
    }
    auto seeds = select_graph_seeds(map, 0.40f, 5);
    ASSERT_EQ(seeds.size(), 5u);
    EXPECT_EQ(seeds[0].score, 0.9f);
    EXPECT_EQ(seeds[4].score, 0.5f);
    auto all = select_graph_seeds(map, 0.40f, 100);
    EXPECT_EQ(all.size(), 7u) << "0.40 counts, 0.3999 and NaN do not";
    // A limit of zero gives no seeds, unlike `rerank_keep_top`, where zero means no cut.
    EXPECT_TRUE(select_graph_seeds(map, 0.40f, 0).empty());
}

TEST(Seeds, equal_scores_at_the_cut_break_by_id) {
    std::unordered_map<std::string, EntityCandidate> map;
    // An unordered map promises no iteration order, so without the id as tie-break the three kept
    // out of seven equal seeds would be arbitrary.
    for (const char* id : {"d", "b", "e", "a", "c", "f", "g"}) map[id] = entity(id, 0.5f);
    auto seeds = select_graph_seeds(map, 0.40f, 3);
    ASSERT_EQ(seeds.size(), 3u);
    EXPECT_EQ(seeds[0].id, "a");
    EXPECT_EQ(seeds[1].id, "b");
    EXPECT_EQ(seeds[2].id, "c");
}

TEST(Neighbours, take_the_largest_graph_score_whatever_the_order) {
    const auto tuning = RetrievalTuning::defaults();
    // One neighbour can be reached from several seeds. The decay turns 0.9 into 0.675 and 0.5 into
    // 0.375, and the larger must stay whether it comes first or last.
    for (bool high_first : {true, false}) {
        std::unordered_map<std::string, EntityCandidate> map;
        KnowledgeEntity n;
        n.id = "n";
        apply_neighbour(map, n, high_first ? 0.9f : 0.5f, tuning, kFusionWeights);
        apply_neighbour(map, n, high_first ? 0.5f : 0.9f, tuning, kFusionWeights);
        EXPECT_NEAR(*map["n"].scores.graph, 0.675f, 1e-6);
        // The inherited part is 0.675 x 0.60 = 0.405.
        EXPECT_GE(*map["n"].scores.vector, 0.405f - 1e-6f);
        EXPECT_FALSE(map["n"].scores.fts);
        // The fused score has to be worked out again from the final signals; one left from the
        // first call would be stale when the higher score comes second.
        EXPECT_EQ(map["n"].fused, scoring::fuse(map["n"].scores, kFusionWeights));
    }
}

TEST(Neighbours, worked_values_of_the_default_tuning) {
    const auto tuning = RetrievalTuning::defaults();
    std::unordered_map<std::string, EntityCandidate> map;
    KnowledgeEntity n;
    n.id = "new";
    // An entity met first through the graph gets 0.80 x 0.75 = 0.60 as its graph score and, having
    // no vector score of its own, inherits 0.60 x 0.60 = 0.36.
    apply_neighbour(map, n, 0.80f, tuning, kFusionWeights);
    EXPECT_NEAR(*map["new"].scores.vector, 0.36f, 1e-6);
    EXPECT_NEAR(*map["new"].scores.graph, 0.60f, 1e-6);
    EXPECT_NEAR(map["new"].fused, 0.32f, 1e-6);
    // Its own vector score of 0.5 beats the inherited 0.36 and stays. The fused score starts at 0,
    // so 0.51 shows a fresh fusion over the old signals and the new graph score.
    map["old"] = entity("old", 0, "s", {0.4f, 0.5f, std::nullopt});
    n.id = "old";
    apply_neighbour(map, n, 0.80f, tuning, kFusionWeights);
    EXPECT_EQ(map["old"].scores.vector, 0.5f);
    EXPECT_NEAR(map["old"].fused, 0.51f, 1e-6);
    // Both incoming values are lower, 0.60 against 0.7 and 0.36 against 0.9, so neither replaces
    // what is there.
    map["kept"] = entity("kept", 0, "s", {std::nullopt, 0.9f, 0.7f});
    n.id = "kept";
    apply_neighbour(map, n, 0.80f, tuning, kFusionWeights);
    EXPECT_EQ(map["kept"].scores.graph, 0.7f);
    EXPECT_EQ(map["kept"].scores.vector, 0.9f);
}

TEST(ChunkBoost, raises_vector_scores_by_the_best_chunk_of_the_source) {
    // Source `s1` has a 0.6 and a NaN. Ordered comparisons with NaN are false, so the best score
    // must be picked in a way that lets the NaN neither win nor block the 0.6.
    std::unordered_map<std::string, ChunkCandidate> chunks{{"c1", chunk("c1", "s1", 0.6f)},
                                                           {"c2", chunk("c2", "s1", kNaN)},
                                                           {"c3", chunk("c3", "s2", 0.0f)}};
    auto groups = group_chunks_by_source(chunks);
    // `a` starts with vector 0.1 and fused 0, so the boost shows in both: the vector score rises
    // to 0.6 and the fusion is redone. `b` has only a chunk scored 0 and `c` has none from its
    // source, so their fused 0.3 stays as set.
    std::unordered_map<std::string, EntityCandidate> entities{
        {"a", entity("a", 0, "s1", {0.2f, 0.1f, std::nullopt})},
        {"b", entity("b", 0.3f, "s2", {std::nullopt, 0.3f, std::nullopt})},
        {"c", entity("c", 0.3f, "s3", {std::nullopt, 0.3f, std::nullopt})}};
    boost_entities_from_chunks(entities, groups, kFusionWeights);
    EXPECT_EQ(entities["a"].scores.vector, 0.6f);
    EXPECT_EQ(entities["a"].fused, scoring::fuse({0.2f, 0.6f, std::nullopt}, kFusionWeights));
    EXPECT_EQ(entities["b"].fused, 0.3f) << "a best chunk score of 0 boosts nothing";
    EXPECT_EQ(entities["c"].fused, 0.3f);
    // A plain maximum could keep the NaN, depending on the order of its arguments; here the real
    // number replaces it.
    SignalScores s{std::nullopt, kNaN, std::nullopt};
    raise_vector_score(s, 0.5f);
    EXPECT_EQ(s.vector, 0.5f);
}

TEST(Survivors, all_passing_survive_or_the_first_ten_when_fewer_pass) {
    const auto tuning = RetrievalTuning::defaults();
    std::unordered_map<std::string, EntityCandidate> twelve;
    for (int i = 0; i < 12; ++i) twelve["p" + std::to_string(i)] = entity("p" + std::to_string(i), 0.5f);
    // All twelve score 0.5, above the threshold of 0.35, so `min_surviving_entities` of 10 is a
    // floor and not a cap.
    EXPECT_EQ(choose_survivors(twelve, tuning).size(), 12u);

    std::unordered_map<std::string, EntityCandidate> mixed;
    for (int i = 0; i < 9; ++i) mixed["p" + std::to_string(i)] = entity("p" + std::to_string(i), 0.5f);
    // Scores of 0, 0.05, 0.10, 0.15 and 0.20 all miss the threshold. Nine others pass, so one
    // place is left to reach ten, and `q4` with 0.20 takes it.
    for (int i = 0; i < 5; ++i) mixed["q" + std::to_string(i)] = entity("q" + std::to_string(i), 0.05f * i);
    auto survivors = choose_survivors(mixed, tuning);
    ASSERT_EQ(survivors.size(), 10u);
    EXPECT_EQ(survivors[9].entity.id, "q4") << "the best below the threshold";

    // The threshold is inclusive. Ten at 0.9 plus `at` make eleven, so nothing is topped up and
    // 0.3499 is dropped. Survivors come best first, which puts `at` last.
    std::unordered_map<std::string, EntityCandidate> edge{{"at", entity("at", 0.35f)}, {"below", entity("below", 0.3499f)}};
    for (int i = 0; i < 10; ++i) edge["x" + std::to_string(i)] = entity("x" + std::to_string(i), 0.9f);
    auto cut = choose_survivors(edge, tuning);
    EXPECT_EQ(cut.size(), 11u);
    EXPECT_EQ(cut.back().entity.id, "at");
}

TEST(RerankDocuments, lines_of_name_type_description_and_the_best_non_blank_chunks) {
    auto e = entity("a", 0.5f, "s");
    e.entity.name = "Garden";
    e.entity.description = "Beds";
    e.entity.entity_type = common::storage::types::KnowledgeEntityType::Project;
    EXPECT_EQ(format_rerank_document(e, {}, 4), "Name: Garden\nType: Project\nDescription: Beds\n");

    // Chunks are listed by falling score, not in the order given: 0.9, then 0.5, then 0.2. Their
    // text is trimmed, and the one that is blank after trimming leaves no line.
    auto c1 = chunk("1", "s", 0.2f, "  low  ");
    auto c2 = chunk("2", "s", 0.9f, "\t best\n");
    auto c3 = chunk("3", "s", 0.5f, "   ");
    EXPECT_EQ(format_rerank_document(e, {&c1, &c2, &c3}, 4),
              "Name: Garden\nType: Project\nDescription: Beds\nChunks:\n- best\n- low\n");
    EXPECT_EQ(format_rerank_document(e, {&c1, &c2, &c3}, 0),
              "Name: Garden\nType: Project\nDescription: Beds\nChunks:\n- best\n")
        << "0 examines one chunk";
    std::vector<ChunkCandidate> blanks;
    // The limit counts chunks examined, not lines written. The four blanks at 0.9 use it up, so
    // the text at 0.1 is never reached, and with no line to show the `Chunks:` heading is left out
    // too.
    for (int i = 0; i < 4; ++i) blanks.push_back(chunk("b" + std::to_string(i), "s", 0.9f, " "));
    blanks.push_back(chunk("t", "s", 0.1f, "text"));
    // The pointers are taken once `blanks` is complete, because a later push_back could reallocate
    // it and leave them dangling.
    std::vector<const ChunkCandidate*> refs;
    for (const auto& b : blanks) refs.push_back(&b);
    EXPECT_EQ(format_rerank_document(e, refs, 4), "Name: Garden\nType: Project\nDescription: Beds\n");
}

TEST_F(Fixture, rerank_results_reorder_blend_and_skip_bad_indexes) {
    auto ctx = context();
    ctx.entities = {entity("E0", 0.9f), entity("E1", 0.5f), entity("E2", 0.4f)};
    // Index 7 lies beyond the three entities and the second 2 repeats one already placed, so both
    // are skipped. Their raw scores, 2 and 0.5, lie within the range from -1 to 3 and do not move
    // the scale: E2 gets (3 + 1) / 4 = 1, E0 gets (1 + 1) / 4 = 0.5 and E1 gets 0.
    apply_rerank_results(ctx, {{2, 3.0f}, {7, 2.0f}, {0, 1.0f}, {2, 0.5f}, {1, -1.0f}});
    ASSERT_EQ(ctx.entities.size(), 3u);
    EXPECT_EQ(ctx.entities[0].entity.id, "E2");
    EXPECT_EQ(ctx.entities[1].entity.id, "E0");
    EXPECT_EQ(ctx.entities[2].entity.id, "E1");
    // raw scores 3, 2, 1, 0.5, -1 normalise over all five results
    const float w = 0.65f, keep = 1.0f - w;
    // Exact comparison leaves no room for rounding, so the blend is spelled out in float
    // arithmetic instead of as a decimal.
    EXPECT_EQ(ctx.entities[0].fused, 1.0f * w + 0.4f * keep);
    EXPECT_EQ(ctx.entities[1].fused, 0.5f * w + 0.9f * keep);
    EXPECT_EQ(ctx.entities[2].fused, 0.0f * w + 0.5f * keep);
}

TEST_F(Fixture, rerank_worked_example_and_unreturned_entities_keep_their_place) {
    auto ctx = context();
    ctx.entities = {entity("E0", 0.9f), entity("E1", 0.5f), entity("E2", 0.4f)};
    // The normalised scores are 1, 0.5 and 0. With weight 0.65 they blend to 0.65 + 0.4 x 0.35 =
    // 0.79, 0.325 + 0.9 x 0.35 = 0.64 and 0 + 0.5 x 0.35 = 0.175.
    apply_rerank_results(ctx, {{2, 3.0f}, {0, 1.0f}, {1, -1.0f}});
    EXPECT_NEAR(ctx.entities[0].fused, 0.79f, 1e-6);
    EXPECT_NEAR(ctx.entities[1].fused, 0.64f, 1e-6);
    EXPECT_NEAR(ctx.entities[2].fused, 0.175f, 1e-6);

    auto partial = context();
    for (int i = 0; i < 10; ++i) partial.entities.push_back(entity("e" + std::to_string(i), 0.5f));
    // The three returned entities move to the front and the rest follow in their old order,
    // unblended, so `e0` lands in place 3 with its 0.5. `e3` blends to only 0.175 yet stays ahead
    // of it: the reranker sets the order, not the blended score.
    apply_rerank_results(partial, {{9, 2.0f}, {5, 1.0f}, {3, 0.0f}});
    EXPECT_EQ(partial.entities[0].entity.id, "e9");
    EXPECT_EQ(partial.entities[3].entity.id, "e0");
    EXPECT_EQ(partial.entities[3].fused, 0.5f);
}

TEST_F(Fixture, only_a_rerank_cuts_the_list_to_keep_top) {
    auto twelve = [](RetrievalContext& ctx) {
        for (int i = 0; i < 12; ++i) ctx.entities.push_back(entity("e" + std::to_string(10 + i), 0.9f - 0.01f * i));
    };
    auto skipped = context();
    twelve(skipped);
    testing::run_sync(finished(rerank(skipped)));
    ASSERT_EQ(skipped.entities.size(), 12u) << "without a lease the list stays as chunk attachment left it";
    EXPECT_EQ(skipped.entities[0].entity.id, "e10");
    EXPECT_EQ(skipped.entities[0].fused, 0.9f);

    auto reranked = context();
    twelve(reranked);
    // The list becomes e21, e10 and then the ten unreturned from e11 on; the eighth place falls to
    // e16.
    apply_rerank_results(reranked, {{11, 2.0f}, {0, 1.0f}});
    ASSERT_EQ(reranked.entities.size(), 8u);
    EXPECT_EQ(reranked.entities[0].entity.id, "e21");
    EXPECT_EQ(reranked.entities[7].entity.id, "e16") << "the unreturned follow in their old order, then the cut";

    auto all = context();
    // Zero turns the cut off, so all twelve stay.
    all.tuning.rerank_keep_top = 0;
    twelve(all);
    apply_rerank_results(all, {{11, 2.0f}, {0, 1.0f}});
    EXPECT_EQ(all.entities.size(), 12u);
}

TEST(Tokens, count_code_points_over_chars_per_token_at_least_one) {
    // 0 / 4 is 0, which the floor lifts to 1, so even an empty text costs a token. Otherwise the
    // division rounds down: 7 / 4 gives 1.
    EXPECT_EQ(estimate_tokens("", 4), 1u);
    EXPECT_EQ(estimate_tokens("1234567", 4), 1u);
    EXPECT_EQ(estimate_tokens("12345678", 4), 2u);
    // Twelve characters in 18 bytes: 12 / 4 = 3, where counting bytes would give 4. The literal is
    // split because a hex escape takes in all hex digits that follow, and `abcdef` would become
    // part of it.
    EXPECT_EQ(estimate_tokens("\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9" "abcdef", 4), 3u);
}

TEST_F(Fixture, assembly_spends_one_budget_and_stops_when_it_is_exactly_spent) {
    auto ctx = context();
    ctx.tuning.chunk_token_budget = 250;
    ctx.entities = {entity("a", 0.9f, "s1"), entity("b", 0.8f, "s2"), entity("c", 0.7f, "s3")};
    // At 4 characters a token the chunks cost 200, 100, 40 and 10. Chunk 1 leaves 50 of the 250;
    // chunk 2 does not fit and is passed over, not treated as the end; chunk 3 leaves 10, which
    // chunk 4 spends. `c` then gets no entry at all.
    ctx.chunks = {chunk("1", "s1", 0.9f, std::string(800, 'x')), chunk("2", "s1", 0.8f, std::string(400, 'x')),
                  chunk("3", "s1", 0.7f, std::string(160, 'x')), chunk("4", "s2", 0.9f, std::string(40, 'x'))};
    auto out = assemble(ctx);
    ASSERT_EQ(out.size(), 2u) << "the budget is exactly spent after the second entity";
    ASSERT_EQ(out[0].chunks.size(), 2u);
    EXPECT_EQ(out[0].chunks[0].chunk.id, "1");
    EXPECT_EQ(out[0].chunks[1].chunk.id, "3");
    EXPECT_EQ(out[1].chunks.size(), 1u);
    // Assembly uses up the context's chunks, so it cannot be run twice on the same context with
    // the same result.
    EXPECT_TRUE(ctx.chunks.empty());
}

TEST_F(Fixture, assembly_takes_at_most_four_chunks_and_breaks_ties_by_id) {
    auto ctx = context();
    ctx.entities = {entity("a", 0.9f, "s1"), entity("b", 0.9f, "none")};
    // Six chunks of 100 tokens fit easily in the default budget of 2800, so
    // `max_chunks_per_entity` is what stops at four. They go in from c6 down to c1 with equal
    // scores, so c1 in front shows that the id decides.
    for (int i = 6; i >= 1; --i) ctx.chunks.push_back(chunk("c" + std::to_string(i), "s1", 0.5f, std::string(400, 'x')));
    auto out = assemble(ctx);
    ASSERT_EQ(out.size(), 2u);
    ASSERT_EQ(out[0].chunks.size(), 4u);
    EXPECT_EQ(out[0].chunks[0].chunk.id, "c1");
    // An entity whose source has no chunks is still returned while budget remains, just with an
    // empty list.
    EXPECT_TRUE(out[1].chunks.empty());
}

}  // namespace
}  // namespace composite_retrieval::pipeline::stages
