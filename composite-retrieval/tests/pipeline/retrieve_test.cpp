// retrieve_entities end to end on the real engine with the fake model service: two users whose
// records compete, the rulings on empty queries, bounded results, failures and reranking.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "composite_retrieval/pipeline/pipeline.hpp"
#include "composite_retrieval/retrieve.hpp"
#include "engine_fixture.hpp"
#include "platform/log/testing.hpp"
#include "composite_retrieval/reranking/cross_encoder_engine.hpp"
#include "platform/ort/runtime.hpp"
#include "reranking/environment.hpp"
#include "reranking/scripted_engine.hpp"
#include "testing/fake_model_service.hpp"

namespace composite_retrieval {
namespace {

using testing::at_distance;
using testing::query_vector;
using ::testing::FakeModelService;
using ::testing::ScriptedAnswer;
namespace routes = ::testing::fake_routes;
namespace log = platform::log;
namespace surreal = platform::surreal;

// Runs retrieval as user `u1` on a real database, with embeddings answered by the fake service. A
// test stores its records, scripts the query vector, then retrieves. As the query's vector is
// fixed, `at_distance(d)` decides how near a record is in the vector search, whatever the query
// says; the query text matters for the full-text search.
class Retrieval : public testing::EngineTest {
protected:
    FakeModelService fake;
    // Declared after `fake`, whose address its initializer reads; members are initialized in
    // declaration order.
    platform::openai::Client openai{"key", fake.base_url()};

    // The entity's stored type is one no record reads, so every load of it fails.
    void make_unreadable(const common::storage::types::KnowledgeEntity& broken) {
        // Insert the record before calling this: the change is made to the stored row by id, and
        // `broken` itself stays as it was.
        surreal::Object params{{"id", broken.id}};
        auto answer = run(db().query("UPDATE type::thing('knowledge_entity', $id) SET entity_type = 'idea';", std::move(params)));
        ASSERT_TRUE(common::storage::types::expect_ok(answer, 0));
    }

    // Tests that retrieve twice call this before each run, as each run asks for its own embedding.
    void answer_with_query_vector() { fake.script(routes::kEmbeddings, ScriptedAnswer::embeddings({query_vector()})); }

    // Without a lease the run does no reranking. A lease passed in is moved along, so the caller
    // no longer holds it afterwards.
    common::Result<std::vector<RetrievedEntity>> retrieve(std::string query, std::optional<reranking::RerankerLease> lease = {}) {
        return run(retrieve_entities(db(), openai, query, "u1", std::move(lease)));
    }

    // Two users with the same kind of data; the second user's vectors sit nearer the query.
    void seed_two_users() {
        std::vector<common::storage::types::KnowledgeEntity> entities;
        std::vector<common::storage::types::TextChunk> chunks;
        for (int i = 0; i < 6; ++i) {
            auto source = "mine-" + std::to_string(i);
            // The six distances run from 0.3 to 0.55, each along an axis of its own (2 to 7), so
            // no two vectors coincide. The entity and the chunk of one round share source and
            // vector, which lets the chunk be attached to its entity.
            entities.push_back(entity("Garden plan " + std::to_string(i), "u1", source, at_distance(0.3f + 0.05f * i, 2 + i),
                                      "watering the tomato beds"));
            chunks.push_back(chunk("Water the tomato beds at dawn, part " + std::to_string(i), "u1", source,
                                   at_distance(0.3f + 0.05f * i, 2 + i)));
        }
        for (int i = 0; i < 30; ++i) {
            auto source = "theirs-" + std::to_string(i);
            // These thirty distances run from 0 to 0.29, all nearer than the first user's best of
            // 0.3. A search that filtered by owner only after taking the nearest records would
            // fill up with them.
            entities.push_back(entity("Garden plan theirs", "u2", source, at_distance(0.01f * i, 20 + i), "tomato beds"));
            chunks.push_back(chunk("tomato beds of another user", "u2", source, at_distance(0.01f * i, 20 + i)));
        }
        insert(entities);
        insert(chunks);
        // Joins the first user's nearest entity to the farthest, so the graph has an edge to
        // follow.
        relate(entities[0], entities[5], "u1");
    }
};

TEST_F(Retrieval, returns_only_the_callers_entities_and_chunks) {
    seed_two_users();
    answer_with_query_vector();
    auto found = retrieve("tomato beds");
    ASSERT_TRUE(found) << found.error().debug();
    ASSERT_FALSE(found->empty());
    EXPECT_LE(found->size(), 8u);
    for (const auto& e : *found) {
        EXPECT_EQ(e.entity.user_id, "u1");
        // The searches select the record fields without the embedding, so it must come back empty.
        EXPECT_TRUE(e.entity.embedding.empty());
        EXPECT_GE(e.score, 0.0f);
        EXPECT_LE(e.score, 1.0f);
        for (const auto& c : e.chunks) {
            EXPECT_EQ(c.chunk.user_id, "u1");
            // A chunk belongs to an entity through their common source, so a chunk of another
            // source here would be wrongly attached.
            EXPECT_EQ(c.chunk.source_id, e.entity.source_id);
        }
    }
    EXPECT_FALSE((*found)[0].chunks.empty());
    for (std::size_t i = 1; i < found->size(); ++i) EXPECT_GE((*found)[i - 1].score, (*found)[i].score);
    // One run embeds its query once, however many searches use the vector.
    ASSERT_EQ(fake.requests_to(routes::kEmbeddings).size(), 1u);
}

TEST_F(Retrieval, a_query_empty_after_trimming_returns_nothing_without_io) {
    // The last case ends in a no-break space in UTF-8, so trimming has to know more than the ASCII
    // blanks.
    for (const char* blank : {"", "   ", "\n\t\xC2\xA0"}) {
        auto found = retrieve(blank);
        ASSERT_TRUE(found);
        EXPECT_TRUE(found->empty());
    }
    EXPECT_TRUE(fake.requests().empty()) << "no embedding request";
}

// Finding nothing is a success with an empty list, even though the query was embedded and searched
// for.
TEST_F(Retrieval, a_user_without_records_gets_an_empty_list) {
    answer_with_query_vector();
    auto found = retrieve("anything");
    ASSERT_TRUE(found) << found.error().debug();
    EXPECT_TRUE(found->empty());
}

TEST_F(Retrieval, an_embedding_of_the_wrong_length_ends_the_run_before_any_search) {
    // Twelve values where the stored vectors have 1536.
    fake.script(routes::kEmbeddings, ScriptedAnswer::embeddings({std::vector<float>(12, 0.1f)}));
    // The sink has to listen at debug: at a higher level the stage's message would be absent
    // whether or not the stage ran.
    log::testing::CaptureSink sink("composite_retrieval=debug");
    auto found = retrieve("tomato");
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().kind(), common::AppError::Kind::LLMParsing);
    EXPECT_FALSE(sink.contains(log::Level::Debug, "composite_retrieval::pipeline::stages",
                               "Collecting initial candidates via vector and FTS search"));
}

TEST_F(Retrieval, a_failing_search_fails_the_run_with_its_database_error) {
    // The only record, and a match by both vector and text, so the searches cannot avoid loading
    // it.
    auto broken = entity("tomato", "u1", "s1", at_distance(0.5f), "tomato");
    insert(std::vector{broken});
    make_unreadable(broken);
    answer_with_query_vector();
    auto found = retrieve("tomato");
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().kind(), common::AppError::Kind::Database);
}

TEST_F(Retrieval, a_failed_entity_lookup_for_chunk_sources_warns_with_its_error) {
    insert(std::vector{chunk("tomato beds", "u1", "only-chunks", at_distance(0.2f))});
    // Fifteen nearer entities of other sources keep the vector search from meeting the entity
    // of the chunk's source, which does not read: only the chunk sources' look-up fails.
    std::vector<common::storage::types::KnowledgeEntity> nearer;
    // Distances 0.10 to 0.24, all well inside the 0.9 of the unreadable entity added below.
    for (int i = 0; i < 15; ++i) nearer.push_back(entity("near", "u1", "other-" + std::to_string(i), at_distance(0.1f + 0.01f * i, 2 + i)));
    insert(nearer);
    auto broken = entity("unrelated", "u1", "only-chunks", at_distance(0.9f, 30), "x");
    insert(std::vector{broken});
    make_unreadable(broken);
    answer_with_query_vector();
    log::testing::CaptureSink sink("composite_retrieval=debug");
    // The query `zzz` occurs in no stored text, so the full-text search finds nothing and cannot
    // bring in the unreadable entity by another way. The failed look-up costs only a warning: the
    // run itself must still succeed.
    auto found = run(pipeline::run_pipeline(db(), openai, "zzz", "u1", pipeline::RetrievalTuning::defaults(), {}));
    ASSERT_TRUE(found) << found.error().debug();
    bool warned = false;
    for (const auto& event : sink.events()) {
        if (event.level == log::Level::Warn && event.message == "Failed to load related entities for missing chunk sources") {
            warned = true;
            EXPECT_NE(event.field_text("error").value_or("").find("Database error"), std::string::npos);
        }
        // A failed look-up must not also be reported as one that found nothing; the two have
        // separate messages.
        EXPECT_NE(event.message, "expected related entities for missing chunk sources, but none were found");
    }
    EXPECT_TRUE(warned);
}

TEST_F(Retrieval, a_chunk_source_the_graph_covers_gives_no_lookup_warning) {
    // The chunk's source has no entity among the candidates until the graph brings its
    // neighbour in; its other entity does not read, so the look-up of its entities fails, yet the
    // source needs none once the graph covers it.
    insert(std::vector{chunk("tomato beds", "u1", "only-chunks", at_distance(0.2f))});
    std::vector<common::storage::types::KnowledgeEntity> nearer;
    // Distances 0 to 0.14 put these fifteen ahead of the neighbour and the unreadable entity, both
    // at 0.9, so neither of those comes from the vector search.
    for (int i = 0; i < 15; ++i) nearer.push_back(entity("near", "u1", "other-" + std::to_string(i), at_distance(0.01f * i, 2 + i)));
    auto neighbour = entity("neighbour", "u1", "only-chunks", at_distance(0.9f, 30));
    auto broken = entity("unrelated", "u1", "only-chunks", at_distance(0.9f, 31), "x");
    // The vector holds copies with the same ids, so the originals still serve for the edge and for
    // the update below.
    nearer.push_back(neighbour);
    nearer.push_back(broken);
    insert(nearer);
    // The edge starts at the entity with distance 0, a sure candidate, and leads to a readable
    // entity of the chunk's source. That is how the source becomes covered.
    relate(nearer[0], neighbour, "u1");
    make_unreadable(broken);
    answer_with_query_vector();
    log::testing::CaptureSink sink("composite_retrieval=debug");
    auto found = run(pipeline::run_pipeline(db(), openai, "zzz", "u1", pipeline::RetrievalTuning::defaults(), {}));
    ASSERT_TRUE(found) << found.error().debug();
    // Stricter than looking for one message: a warning of any kind fails the test.
    for (const auto& event : sink.events()) EXPECT_NE(event.level, log::Level::Warn) << event.message;
}

// Here the unreadable entity is the neighbour itself. Unlike the look-up for chunk sources, which
// only warns, a failure while following the graph ends the run.
TEST_F(Retrieval, a_failing_neighbour_lookup_fails_the_run) {
    std::vector<common::storage::types::KnowledgeEntity> nearer;
    for (int i = 0; i < 15; ++i) nearer.push_back(entity("near", "u1", "s" + std::to_string(i), at_distance(0.01f * i, 2 + i)));
    auto broken = entity("broken", "u1", "far", at_distance(0.9f, 30));
    nearer.push_back(broken);
    insert(nearer);
    // The unreadable entity at 0.9 lies behind fifteen nearer ones and shares no text with the
    // query, so this edge is the way the run reaches it.
    relate(nearer[0], broken, "u1");
    make_unreadable(broken);
    answer_with_query_vector();
    log::testing::CaptureSink sink("composite_retrieval=debug");
    auto found = retrieve("zzz");
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().kind(), common::AppError::Kind::Database);
    EXPECT_FALSE(sink.contains(log::Level::Debug, "composite_retrieval::pipeline::stages", "Attaching chunks to surviving entities"))
        << "no later stage runs";
}

TEST_F(Retrieval, stage_events_fall_inside_their_trace_spans) {
    // Listens at trace, since the spans checked below are trace spans.
    log::testing::CaptureSink sink("composite_retrieval=trace");
    answer_with_query_vector();
    // No records are stored: the stage announces itself even when its searches find nothing.
    ASSERT_TRUE(retrieve("tomato"));
    // Without this flag the loop would pass when the event was missing altogether.
    bool seen = false;
    for (const auto& event : sink.events()) {
        if (event.message != "Collecting initial candidates via vector and FTS search") continue;
        seen = true;
        // Fatal, as both spans are indexed below. They are listed from the outermost inwards.
        ASSERT_EQ(event.spans.size(), 2u);
        EXPECT_EQ(event.spans[0].name, "retrieve_entities");
        EXPECT_EQ(event.spans[1].name, "collect_candidates");
    }
    EXPECT_TRUE(seen);
}

// Zero characters per token ends the run as a validation error. No embedding answer is scripted,
// and the empty request list shows that the check comes before the model service is asked.
TEST_F(Retrieval, a_tuning_without_a_divisor_is_refused_before_any_io) {
    auto tuning = pipeline::RetrievalTuning::defaults();
    tuning.chars_per_token = 0;
    auto found = run(pipeline::run_pipeline(db(), openai, "tomato", "u1", tuning, {}));
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().kind(), common::AppError::Kind::Validation);
    EXPECT_TRUE(fake.requests().empty());
}

TEST_F(Retrieval, a_scripted_reranker_reorders_and_cuts_the_list) {
    // Twelve entities of equal full-text score: the ten hits are the ten first ids, so the two
    // farthest have their vector score alone and fall below 0.35; the other ten survive.
    std::vector<common::storage::types::KnowledgeEntity> entities;
    for (int i = 0; i < 12; ++i) {
        entities.push_back(entity("tomato " + std::to_string(i), "u1", "s" + std::to_string(i), at_distance(0.3f + 0.01f * i, 2 + i),
                                  "tomato"));
        // Fixed ids make the tie-break by id predictable, and the padding keeps text order equal
        // to number order: without it `t10` would sort before `t2`. They must be set before the
        // insert.
        entities.back().id = fmt::format("t{:02}", i);
    }
    insert(entities);
    auto engine = std::make_unique<reranking::testing::ScriptedEngine>();
    // Kept because ownership moves into the pool; the pointer is good for as long as the pool
    // keeps the engine.
    auto* scripted = engine.get();
    std::vector<std::unique_ptr<reranking::RerankEngine>> engines;
    engines.push_back(std::move(engine));
    auto pool = *reranking::RerankerPool::from_engines(std::move(engines));
    scripted->by_position = true;  // the reranker reverses the order

    answer_with_query_vector();
    // The baseline: the same data and query without a lease, to compare order and length with.
    auto plain = retrieve("tomato");
    ASSERT_TRUE(plain) << plain.error().debug();
    ASSERT_EQ(plain->size(), 10u) << "every survivor without reranking";

    answer_with_query_vector();
    auto lease = run(pool->checkout());
    // One engine means one permit, and the lease holds it.
    EXPECT_EQ(pool->available_permits(), 0u);
    auto reranked = retrieve("tomato", std::move(lease));
    ASSERT_TRUE(reranked) << reranked.error().debug();
    EXPECT_EQ(pool->available_permits(), 1u) << "the lease is returned when the run ends";
    // Ten survivors go in and eight come out, so reranking also shortens the list.
    ASSERT_EQ(reranked->size(), 8u);
    // One call in all: the plain run did not touch the engine.
    ASSERT_EQ(scripted->asked.size(), 1u);
    // More than eight documents were scored, which shows that the cut to eight follows the
    // reranking. Cutting first would drop the entity that the reversed order puts on top.
    ASSERT_GT(scripted->asked[0].size(), 8u);
    const auto& last_document = scripted->asked[0].back();
    EXPECT_NE(last_document.find((*reranked)[0].entity.name), std::string::npos)
        << "the document scored highest comes first";
    // Guards against a reranker whose scores are ignored, which would leave the first place
    // unchanged.
    EXPECT_NE((*reranked)[0].entity.id, (*plain)[0].entity.id);
}

TEST_F(Retrieval, the_local_cross_encoder_puts_the_entity_it_scores_highest_first) {
    // The tiny reranker weighs each token id by a quarter of itself: "world" and "worlds" are
    // among its heaviest pieces, so the farthest entity's document scores far above the others.
    const std::string favourite = "world worlds world worlds world worlds";
    std::vector<common::storage::types::KnowledgeEntity> entities;
    // The favourite is the last of the twelve, at 0.3 + 0.11 = 0.41 the farthest from the query.
    // Its description still says `tomato`, so the full-text search can find it too.
    for (int i = 0; i < 12; ++i)
        entities.push_back(entity(i == 11 ? favourite : "tomato " + std::to_string(i), "u1", "s" + std::to_string(i),
                                  at_distance(0.3f + 0.01f * i, 2 + i), "tomato"));
    insert(entities);
    reranking::testing::ScopedEnvironment environment;
    // Set before the engine is opened, so that the runtime library is looked up where the tests
    // expect it.
    environment.set(platform::ort::kLibraryVariable, VELKA_ORT_LIBRARY);
    reranking::EngineOptions options{1, std::string(VELKA_TINY_RERANKER_DIR) + "/cache", false, 512};
    auto engine = reranking::CrossEncoderEngine::open(options);
    ASSERT_TRUE(engine) << engine.error().debug();
    std::vector<std::unique_ptr<reranking::RerankEngine>> engines;
    engines.push_back(std::move(*engine));
    auto pool = *reranking::RerankerPool::from_engines(std::move(engines));

    answer_with_query_vector();
    auto plain = retrieve("tomato");
    ASSERT_TRUE(plain) << plain.error().debug();
    ASSERT_FALSE(plain->empty());
    // If the favourite already led without reranking, the last check would prove nothing.
    EXPECT_NE((*plain)[0].entity.name, favourite);

    answer_with_query_vector();
    // The lease is checked out for this one call and handed straight to the run.
    auto reranked = retrieve("tomato", run(pool->checkout()));
    ASSERT_TRUE(reranked) << reranked.error().debug();
    ASSERT_FALSE(reranked->empty());
    EXPECT_EQ((*reranked)[0].entity.name, favourite);
}

TEST_F(Retrieval, logs_the_start_event_with_a_preview_of_120_characters) {
    log::testing::CaptureSink sink("composite_retrieval=info");
    // 9 characters, counting the line break, and 130 more make the 139 expected in `input_chars`.
    std::string query = "line one\n" + std::string(130, 'x');
    answer_with_query_vector();
    auto found = retrieve(query);
    ASSERT_TRUE(found);
    // Kept in a local so that the iterators below all belong to one list that outlives them.
    auto events = sink.events();
    auto start = std::find_if(events.begin(), events.end(),
                              [](const auto& e) { return e.message == "Starting ingestion retrieval pipeline"; });
    ASSERT_NE(start, events.end());
    EXPECT_EQ(start->target, "composite_retrieval::pipeline");
    EXPECT_EQ(start->field_text("user_id"), "u1");
    EXPECT_EQ(start->field_text("input_chars"), "139");
    EXPECT_EQ(start->field_text("preview_truncated"), "true");
    // The line break turns into a space, and 9 + 111 characters make up the 120 of the preview.
    EXPECT_EQ(start->field_text("preview"), "line one " + std::string(111, 'x'));
    ASSERT_FALSE(start->spans.empty());
    EXPECT_EQ(start->spans.front().name, "retrieve_entities");
}

}  // namespace
}  // namespace composite_retrieval
