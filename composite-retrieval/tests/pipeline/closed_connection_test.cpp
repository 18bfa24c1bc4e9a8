// Candidate collection and graph expansion over a connection that is closed: every look-up fails
// at once, before the others of its stage have run, and the stage ends with the connection's
// error like any other failed look-up.

#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "composite_retrieval/pipeline/stages.hpp"
#include "engine_fixture.hpp"
#include "testing/database.hpp"
#include "testing/fake_model_service.hpp"

namespace composite_retrieval::pipeline {
namespace {

using common::storage::db::SurrealDbClient;
using testing::query_vector;
namespace types = common::storage::types;

class OverAClosedConnection : public ::testing::Test {
protected:
    ::testing::FakeModelService fake;
    platform::openai::Client openai{"key", fake.base_url()};
    std::optional<SurrealDbClient> closed;

    void SetUp() override {
        const auto& root = ::testing::database::root();
        auto own = ::testing::database::run(SurrealDbClient::connect("memory", root.user, root.pass, "n", "d"));
        ASSERT_TRUE(own) << own.error().debug();
        own->client().close();
        closed.emplace(std::move(*own));
    }

    // What a plain query over the closed connection fails with.
    std::string connection_error() {
        auto answer = ::testing::database::run(closed->query("RETURN 1;"));
        auto ok = types::expect_ok(answer, 0);
        EXPECT_FALSE(ok);
        return ok ? std::string() : ok.error().display();
    }

    RetrievalContext context() {
        RetrievalContext ctx(*closed, openai, "tomato", "u1", RetrievalTuning::defaults(), std::nullopt);
        ctx.query_embedding = query_vector();
        // Five seeds for the graph, and chunks of a source none of them covers.
        for (const char* id : {"a", "b", "c", "d", "e"}) {
            EntityCandidate seed;
            seed.entity.id = id;
            seed.entity.source_id = "s";
            seed.fused = 0.9f;
            ctx.entity_candidates.emplace(id, std::move(seed));
        }
        ChunkCandidate uncovered;
        uncovered.chunk.id = "k";
        uncovered.chunk.source_id = "elsewhere";
        ctx.chunk_candidates.emplace("k", std::move(uncovered));
        return ctx;
    }
};

TEST_F(OverAClosedConnection, candidate_collection_and_graph_expansion_fail_with_the_connections_error) {
    const auto expected = connection_error();
    ASSERT_FALSE(expected.empty());
    struct Case {
        const char* stage;
        std::function<boost::asio::awaitable<Result<void>>(RetrievalContext&)> run;
    };
    const Case cases[] = {
        {"collect_candidates", [](RetrievalContext& ctx) { return stages::collect_candidates(ctx); }},
        {"expand_graph", [](RetrievalContext& ctx) { return stages::expand_graph(ctx); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stage);
        // Again and again: which look-up fails first, and what has started by then, varies.
        for (int round = 0; round < 20; ++round) {
            auto ctx = context();
            auto failed = ::testing::database::run(c.run(ctx));
            ASSERT_FALSE(failed);
            EXPECT_EQ(failed.error().display(), expected);
            EXPECT_EQ(ctx.entity_candidates.size(), 5u) << "nothing merged or added";
        }
    }
}

}  // namespace
}  // namespace composite_retrieval::pipeline
