// One worked scenario through every stage on the real engine, its scores and orders computed by
// hand from the scoring rules: a tuning whose every limit binds (and differs from the others), so
// a limit, a seed, an ordering, a factor or a normalisation wired wrongly changes a number below.
//
// Query "harbor", query vector at distance 0 from e1 and k1. Entity distances 0, .125, .15, 1
// (vector top 4: v = 1 - d), chunk distances 0, .125, .25, .5, 1 (top 5: v = 1 - d). Full text:
// e1 matches in name and description, e2 in the same description, e5 with one "harbor" less
// (cut by the entity limit of 2); chunks k1 and k2 hold three "harbor", k3 two, k5 one (cut by
// the chunk limit of 3), all texts of equal length, so the normalised scores are 1, 0 and 1, 1, 0.
// e2 and e5 share the source s2, which no chunk candidate has; k8's source s5 has no entity.

#include <gtest/gtest.h>

#include <map>

#include "composite_retrieval/pipeline/pipeline.hpp"
#include "composite_retrieval/pipeline/stages.hpp"
#include "engine_fixture.hpp"
#include "platform/log/testing.hpp"
#include "reranking/scripted_engine.hpp"
#include "testing/fake_model_service.hpp"

namespace composite_retrieval::pipeline {
namespace {

using testing::at_distance;
using testing::query_vector;
using ::testing::FakeModelService;
using ::testing::ScriptedAnswer;
namespace routes = ::testing::fake_routes;
namespace log = platform::log;
namespace types = common::storage::types;

constexpr float kTolerance = 1e-6f;
constexpr std::string_view kStages = "composite_retrieval::pipeline::stages";

// Every limit binds and no two are equal.
RetrievalTuning scenario_tuning() {
    auto t = RetrievalTuning::defaults();
    t.vector_entity_take = 4;
    t.vector_chunk_take = 5;
    t.fts_entity_take = 2;
    t.fts_chunk_take = 3;
    t.min_surviving_entities = 5;
    t.chunk_token_budget = 55;
    t.max_chunks_per_entity = 2;
    t.graph_seed_limit = 2;
    t.graph_neighbor_limit = 1;
    t.rerank_keep_top = 3;
    return t;
}

struct Expected {
    std::optional<float> fts, vector, graph;
    float fused;
};

// Six-letter words, six to a chunk: 41 characters, 10 estimated tokens each.
constexpr const char* kPlain = "copper stones ridges willow meadow basket";

class WorkedScenario : public testing::EngineTest {
protected:
    FakeModelService fake;
    platform::openai::Client openai{"key", fake.base_url()};

    void SetUp() override {
        EngineTest::SetUp();
        const std::string h2 = "harbor harbor beacon keeper", none = "beacon keeper tower guide";
        struct E { const char* id; const char* name; const char* source; float d; std::string description; };
        const E es[] = {{"e1", "Harbor lights", "s1", 0.0f, h2},   {"e2", "Beacon keeper", "s2", 0.125f, h2},
                        {"e3", "Tide table", "s3", 0.15f, none},    {"e4", "Quay wall", "s4", 1.0f, none},
                        {"e5", "Lighthouse", "s2", 1.1f, "harbor beacon keeper tower"},
                        {"e6", "Ferry", "s6", 1.3f, none},          {"e7", "Pier", "s7", 1.5f, none},
                        {"f1", "Dune", "sf1", 2.0f, none},          {"f2", "Reef", "sf2", 2.1f, none},
                        {"f3", "Cove", "sf3", 2.2f, none}};
        std::size_t axis = 2;
        for (const auto& e : es) {
            auto made = entity(e.name, "u1", e.source, at_distance(e.d, axis++), e.description);
            made.id = e.id;
            entities[e.id] = made;
        }
        struct C { const char* id; const char* source; float d; const char* text; };
        const C cs[] = {{"k1", "s1", 0.0f, "harbor harbor harbor stones ridges meadow"},
                        {"k2", "s4", 0.125f, "harbor harbor harbor copper willow meadow"},
                        {"k4", "s7", 0.25f, kPlain},
                        {"k3", "s3", 0.5f, "harbor harbor copper stones ridges willow"},
                        {"k5", "s6", 1.0f, "harbor copper stones ridges willow meadow"},
                        {"k6", "s1", 1.4f, kPlain}, {"k7", "s2", 1.6f, kPlain}, {"k8", "s5", 1.8f, kPlain},
                        {"k9", "s1", 1.9f, kPlain}, {"x1", "sx", 2.5f, kPlain}, {"x2", "sx", 2.6f, kPlain},
                        {"x3", "sx", 2.7f, kPlain}};
        std::vector<types::TextChunk> chunks;
        for (const auto& c : cs) {
            auto made = chunk(c.text, "u1", c.source, at_distance(c.d, axis++));
            made.id = c.id;
            chunks.push_back(made);
        }
        std::vector<types::KnowledgeEntity> all;
        for (const auto& [id, e] : entities) all.push_back(e);
        insert(all);
        insert(chunks);
        // Edges are listed by id, so with one neighbour per seed e2 reaches e6, not e3.
        edge("f1", "e1", "e5");
        edge("g1", "e2", "e6");
        edge("g2", "e3", "e2");
        edge("h1", "e3", "e4");
    }

    void edge(std::string id, const std::string& from, const std::string& to) {
        auto made = types::KnowledgeRelationship::make(from, to, "u1", entities[from].source_id, "related");
        made.id = std::move(id);
        auto stored = run(types::KnowledgeRelationship::store_relationship(db(), made));
        ASSERT_TRUE(stored) << stored.error().debug();
    }

    RetrievalContext context(std::optional<reranking::RerankerLease> lease = {}) {
        return RetrievalContext(db(), openai, "harbor", "u1", scenario_tuning(), std::move(lease));
    }

    void answer_with_query_vector() { fake.script(routes::kEmbeddings, ScriptedAnswer::embeddings({query_vector()})); }

    template <class Candidate>
    static void expect_scores(const std::unordered_map<std::string, Candidate>& map, const std::string& id,
                              const Expected& want) {
        auto found = map.find(id);
        ASSERT_NE(found, map.end()) << id;
        const auto& s = found->second.scores;
        auto same = [&](const std::optional<float>& got, const std::optional<float>& expected, const char* signal) {
            ASSERT_EQ(got.has_value(), expected.has_value()) << id << " " << signal;
            if (got) EXPECT_NEAR(*got, *expected, kTolerance) << id << " " << signal;
        };
        same(s.fts, want.fts, "fts");
        same(s.vector, want.vector, "vector");
        same(s.graph, want.graph, "graph");
        EXPECT_NEAR(found->second.fused, want.fused, kTolerance) << id << " fused";
    }

    static std::vector<std::string> ids_of(const std::vector<EntityCandidate>& list) {
        std::vector<std::string> ids;
        for (const auto& c : list) ids.push_back(c.entity.id);
        return ids;
    }

    struct Row {
        std::string entity;
        float score;
        std::vector<std::pair<std::string, float>> chunks;
    };
    static void expect_result(const std::vector<RetrievedEntity>& got, const std::vector<Row>& want) {
        ASSERT_EQ(got.size(), want.size());
        for (std::size_t i = 0; i < want.size(); ++i) {
            EXPECT_EQ(got[i].entity.id, want[i].entity) << "position " << i;
            EXPECT_NEAR(got[i].score, want[i].score, kTolerance) << want[i].entity;
            ASSERT_EQ(got[i].chunks.size(), want[i].chunks.size()) << want[i].entity;
            for (std::size_t j = 0; j < want[i].chunks.size(); ++j) {
                EXPECT_EQ(got[i].chunks[j].chunk.id, want[i].chunks[j].first) << want[i].entity;
                EXPECT_NEAR(got[i].chunks[j].score, want[i].chunks[j].second, kTolerance) << want[i].chunks[j].first;
                EXPECT_EQ(got[i].chunks[j].chunk.source_id, got[i].entity.source_id);
            }
        }
    }

    // Without reranking: the five survivors (the first five, as only four reach 0.35), not cut to
    // rerank_keep_top; the budget of 55 tokens holds five chunks, so e5 gets none of s2's.
    const std::vector<Row> unreranked{{"e1", 0.82f, {{"k1", 0.82f}, {"k6", 0.328f}}},
                                      {"e2", 0.4575f, {{"k7", 0.131f}}},
                                      {"e3", 0.425f, {{"k3", 0.27f}}},
                                      {"e4", 0.37875f, {{"k2", 0.7575f}}},
                                      {"e5", 0.3275f, {}}};

    std::map<std::string, types::KnowledgeEntity> entities;
};

TEST_F(WorkedScenario, each_stage_leaves_the_scores_worked_out_by_hand) {
    auto ctx = context();
    answer_with_query_vector();
    ASSERT_TRUE(run(stages::embed(ctx)));

    ASSERT_TRUE(run(stages::collect_candidates(ctx)));
    // Fused: fts × .3 + vector × .5 + graph × .2, plus .02 with two signals.
    ASSERT_EQ(ctx.entity_candidates.size(), 4u);
    expect_scores(ctx.entity_candidates, "e1", {1.0f, 1.0f, {}, 0.82f});
    expect_scores(ctx.entity_candidates, "e2", {0.0f, 0.875f, {}, 0.4575f});
    expect_scores(ctx.entity_candidates, "e3", {{}, 0.85f, {}, 0.425f});
    expect_scores(ctx.entity_candidates, "e4", {{}, 0.0f, {}, 0.0f});
    ASSERT_EQ(ctx.chunk_candidates.size(), 5u);
    expect_scores(ctx.chunk_candidates, "k1", {1.0f, 1.0f, {}, 0.82f});
    expect_scores(ctx.chunk_candidates, "k2", {1.0f, 0.875f, {}, 0.7575f});
    expect_scores(ctx.chunk_candidates, "k3", {0.0f, 0.5f, {}, 0.27f});
    expect_scores(ctx.chunk_candidates, "k4", {{}, 0.75f, {}, 0.375f});
    expect_scores(ctx.chunk_candidates, "k5", {{}, 0.0f, {}, 0.0f});

    ASSERT_TRUE(run(stages::expand_graph(ctx)));
    // Seeds e1 (.82) and e2 (.4575); e3 (.425) is past the seed limit. Graph = .75 × seed,
    // vector = .6 × graph.
    ASSERT_EQ(ctx.entity_candidates.size(), 6u);
    expect_scores(ctx.entity_candidates, "e5", {{}, 0.369f, 0.615f, 0.3275f});
    expect_scores(ctx.entity_candidates, "e6", {{}, 0.205875f, 0.343125f, 0.1915625f});
    expect_scores(ctx.entity_candidates, "e3", {{}, 0.85f, {}, 0.425f});
    expect_scores(ctx.entity_candidates, "e2", {0.0f, 0.875f, {}, 0.4575f});

    ASSERT_TRUE(run(stages::attach_chunks(ctx)));
    // e7 comes in for the chunk-only source s7 at its best chunk (.375); e4 is raised to its
    // source's best chunk (.7575); e6's best chunk scores 0, so it stays.
    expect_scores(ctx.entity_candidates, "e7", {{}, 0.375f, {}, 0.1875f});
    expect_scores(ctx.entity_candidates, "e4", {{}, 0.7575f, {}, 0.37875f});
    expect_scores(ctx.entity_candidates, "e6", {{}, 0.205875f, 0.343125f, 0.1915625f});
    expect_scores(ctx.entity_candidates, "e1", {1.0f, 1.0f, {}, 0.82f});
    EXPECT_EQ(ids_of(ctx.entities), (std::vector<std::string>{"e1", "e2", "e3", "e4", "e5"}));
    // The survivors' sources' chunks are raised to .8 × their source's survivor score; for s2 that
    // is the last survivor's, e5: k7 = .8 × .3275 = .262 → .131 (e2's .4575 would give .183).
    // k8 (s5) is not loaded.
    std::vector<std::pair<std::string, float>> chunks;
    for (const auto& c : ctx.chunks) chunks.emplace_back(c.chunk.id, c.fused);
    const std::vector<std::pair<std::string, float>> want{{"k1", 0.82f},  {"k2", 0.7575f}, {"k4", 0.375f},
                                                          {"k6", 0.328f}, {"k9", 0.328f},  {"k3", 0.27f},
                                                          {"k7", 0.131f}, {"k5", 0.0f}};
    ASSERT_EQ(chunks.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(chunks[i].first, want[i].first) << "position " << i;
        EXPECT_NEAR(chunks[i].second, want[i].second, kTolerance) << want[i].first;
    }
    for (const auto& c : ctx.chunks) EXPECT_EQ(c.chunk.chunk.size(), 41u) << "loaded records replace the candidates'";

    run(testing::finished(stages::rerank(ctx)));
    EXPECT_EQ(ctx.entities.size(), 5u) << "no cut to rerank_keep_top without a rerank";
    expect_result(stages::assemble(ctx), unreranked);
}

TEST_F(WorkedScenario, a_candidate_below_the_seed_score_is_no_seed_within_the_seed_limit) {
    // With seeds from .5 up only e1 (.82) seeds; e2 (.4575) is below it though within the limit of 2.
    auto tuning = scenario_tuning();
    tuning.graph_seed_min_score = 0.5f;
    RetrievalContext ctx(db(), openai, "harbor", "u1", tuning, {});
    answer_with_query_vector();
    ASSERT_TRUE(run(stages::embed(ctx)));
    ASSERT_TRUE(run(stages::collect_candidates(ctx)));

    ASSERT_TRUE(run(stages::expand_graph(ctx)));
    // e1's neighbour e5 comes in as before; e2's neighbour e6 does not.
    ASSERT_EQ(ctx.entity_candidates.size(), 5u);
    EXPECT_FALSE(ctx.entity_candidates.contains("e6"));
    expect_scores(ctx.entity_candidates, "e5", {{}, 0.369f, 0.615f, 0.3275f});
    expect_scores(ctx.entity_candidates, "e2", {0.0f, 0.875f, {}, 0.4575f});

    ASSERT_TRUE(run(stages::attach_chunks(ctx)));
    // e6 comes in only for its chunk-only source s6, at its best chunk k5 (0): vector 0, fused 0.
    expect_scores(ctx.entity_candidates, "e6", {{}, 0.0f, {}, 0.0f});
    expect_scores(ctx.entity_candidates, "e7", {{}, 0.375f, {}, 0.1875f});
    EXPECT_EQ(ids_of(ctx.entities), (std::vector<std::string>{"e1", "e2", "e3", "e4", "e5"}));
    expect_result(stages::assemble(ctx), unreranked);
}

TEST_F(WorkedScenario, the_driver_runs_the_stages_to_the_same_result) {
    answer_with_query_vector();
    log::testing::CaptureSink sink("composite_retrieval=debug");
    auto found = run(run_pipeline(db(), openai, "harbor", "u1", scenario_tuning(), {}));
    ASSERT_TRUE(found) << found.error().debug();
    expect_result(*found, unreranked);
    EXPECT_TRUE(sink.contains(log::Level::Debug, kStages, "No reranker lease provided; skipping reranking stage"));
    EXPECT_EQ(sink.count(log::Level::Debug, kStages, "Hybrid retrieval initial candidate counts"), 1u);
    for (const auto& event : sink.events()) {
        if (event.message != "Hybrid retrieval initial candidate counts") continue;
        EXPECT_EQ(event.field_text("vector_entities"), "4");
        EXPECT_EQ(event.field_text("vector_chunks"), "5");
        EXPECT_EQ(event.field_text("fts_entities"), "2");
        EXPECT_EQ(event.field_text("fts_chunks"), "3");
    }
}

TEST_F(WorkedScenario, a_rerank_blends_reorders_and_cuts) {
    auto engine = std::make_unique<reranking::testing::ScriptedEngine>();
    auto* scripted = engine.get();
    std::vector<std::unique_ptr<reranking::RerankEngine>> engines;
    engines.push_back(std::move(engine));
    auto pool = *reranking::RerankerPool::from_engines(std::move(engines));
    // Raw scores per document (e1..e5): normalised over the results to 0, .25, 1, .5, .75.
    for (int i = 0; i < 2; ++i) scripted->next.push_back(std::vector<float>{0.0f, 1.0f, 4.0f, 2.0f, 3.0f});

    answer_with_query_vector();
    auto blended = run(run_pipeline(db(), openai, "harbor", "u1", scenario_tuning(), run(pool->checkout())));
    ASSERT_TRUE(blended) << blended.error().debug();
    ASSERT_EQ(scripted->asked.size(), 1u);
    EXPECT_EQ(scripted->queries[0], "harbor");
    const auto& documents = scripted->asked[0];
    ASSERT_EQ(documents.size(), 5u);
    EXPECT_EQ(documents[0],
              "Name: Harbor lights\nType: Idea\nDescription: harbor harbor beacon keeper\nChunks:\n"
              "- harbor harbor harbor stones ridges meadow\n- " + std::string(kPlain) + "\n");
    EXPECT_EQ(documents[4], "Name: Lighthouse\nType: Idea\nDescription: harbor beacon keeper tower\nChunks:\n- " +
                                std::string(kPlain) + "\n");
    // .65 × reranker + .35 × fused, in the reranker's order, cut to three.
    expect_result(*blended, {{"e3", 0.79875f, {{"k3", 0.27f}}},
                             {"e5", 0.602125f, {{"k7", 0.131f}}},
                             {"e4", 0.4575625f, {{"k2", 0.7575f}}}});

    auto tuning = scenario_tuning();
    tuning.rerank_score_only = true;
    answer_with_query_vector();
    auto replaced = run(run_pipeline(db(), openai, "harbor", "u1", tuning, run(pool->checkout())));
    ASSERT_TRUE(replaced) << replaced.error().debug();
    expect_result(*replaced, {{"e3", 1.0f, {{"k3", 0.27f}}}, {"e5", 0.75f, {{"k7", 0.131f}}}, {"e4", 0.5f, {{"k2", 0.7575f}}}});
}

TEST_F(WorkedScenario, a_failed_rerank_keeps_the_order_and_the_whole_list) {
    auto engine = std::make_unique<reranking::testing::ScriptedEngine>();
    engine->next.push_back(std::unexpected(std::string("model file missing")));
    std::vector<std::unique_ptr<reranking::RerankEngine>> engines;
    engines.push_back(std::move(engine));
    auto pool = *reranking::RerankerPool::from_engines(std::move(engines));
    answer_with_query_vector();
    log::testing::CaptureSink sink("composite_retrieval=debug");
    auto found = run(run_pipeline(db(), openai, "harbor", "u1", scenario_tuning(), run(pool->checkout())));
    ASSERT_TRUE(found) << found.error().debug();
    expect_result(*found, unreranked);
    bool warned = false;
    for (const auto& event : sink.events()) {
        if (event.message != "Reranking failed; continuing with original ordering") continue;
        warned = event.level == log::Level::Warn;
        EXPECT_EQ(event.field_text("error"), "Internal service error: model file missing");
    }
    EXPECT_TRUE(warned);
    EXPECT_EQ(pool->available_permits(), 1u);
}

TEST_F(WorkedScenario, a_failed_chunk_lookup_fails_the_run) {
    // k9 is loaded only by source, for the survivor e1: its stored time does not read.
    ASSERT_TRUE(types::expect_all_ok(run(db().query(
        "REMOVE FIELD created_at ON text_chunk; UPDATE text_chunk:k9 SET created_at = 'not a time';"))));
    answer_with_query_vector();
    auto found = run(run_pipeline(db(), openai, "harbor", "u1", scenario_tuning(), {}));
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().kind(), common::AppError::Kind::Database);
}

}  // namespace
}  // namespace composite_retrieval::pipeline
