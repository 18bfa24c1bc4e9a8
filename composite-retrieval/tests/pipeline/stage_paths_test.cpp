// The paths of the stages and the driver that the worked scenario does not take: the embedding
// reused or missing, the start event's preview at its boundary, the rerank stage skipped or
// answered with nothing, a run dropped by its caller, and two leases of one engine.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "composite_retrieval/pipeline/pipeline.hpp"
#include "composite_retrieval/pipeline/stages.hpp"
#include "composite_retrieval/retrieve.hpp"
#include "engine_fixture.hpp"
#include "platform/log/testing.hpp"
#include "reranking/scripted_engine.hpp"
#include "testing/fake_model_service.hpp"

namespace composite_retrieval::pipeline {
namespace {

using namespace std::chrono_literals;
using testing::query_vector;
using ::testing::FakeModelService;
using ::testing::ScriptedAnswer;
namespace routes = ::testing::fake_routes;
namespace log = platform::log;
namespace types = common::storage::types;

// Runs single stages and whole retrievals against a test database, a fake model service, and
// scripted or gated rerank engines. A stage test builds a context, runs one stage on it and reads
// the outcome from the returned error, the context's own fields and the captured log events, which
// are matched on this target string. The whole-run tests look at log fields, the requests sent or
// the pool's permits instead. A log sink has to exist before the call it watches, so each is
// created just ahead of it.
constexpr std::string_view kStages = "composite_retrieval::pipeline::stages";

// The pool has exactly one engine, so a single lease uses it up. The raw pointer is taken before
// ownership moves into the pool and is good only while the pool lives.
std::shared_ptr<reranking::RerankerPool> scripted_pool(reranking::testing::ScriptedEngine** made = nullptr) {
    auto engine = std::make_unique<reranking::testing::ScriptedEngine>();
    if (made) *made = engine.get();
    std::vector<std::unique_ptr<reranking::RerankEngine>> engines;
    engines.push_back(std::move(engine));
    return *reranking::RerankerPool::from_engines(std::move(engines));
}

// Candidates share the source `s` and leave their signal scores unset; the rerank test reads only
// id, order and fused score.
EntityCandidate candidate(std::string id, float fused) {
    EntityCandidate c;
    c.entity.id = std::move(id);
    c.entity.source_id = "s";
    c.fused = fused;
    return c;
}

class StagePaths : public testing::EngineTest {
protected:
    // Declared before the client because members initialise in declaration order and the client's
    // initialiser reads this service's base URL.
    FakeModelService fake;
    platform::openai::Client openai{"key", fake.base_url()};

    // The context holds no lease by default. The rerank test passes a real one, so that the entity
    // count, not an absent lease, is what makes the stage skip.
    RetrievalContext context(std::optional<reranking::RerankerLease> lease = {}) {
        return RetrievalContext(db(), openai, "tomato", "u1", RetrievalTuning::defaults(), std::move(lease));
    }
};

// With the settings record gone, a stage that looked it up would fail, as the next test shows.
// Success here means the held vector bypasses both the lookup and the request.
TEST_F(StagePaths, a_held_embedding_is_reused_without_settings_or_a_request) {
    // Whatever its length: nothing compares it with the settings.
    run(db().query("DELETE system_settings:current;"));
    auto ctx = context();
    ctx.query_embedding = std::vector<float>{0.5f, 0.25f};
    log::testing::CaptureSink sink("composite_retrieval=debug");
    ASSERT_TRUE(run(stages::embed(ctx)));
    EXPECT_EQ(ctx.query_embedding, (std::vector<float>{0.5f, 0.25f}));
    EXPECT_TRUE(fake.requests().empty());
    EXPECT_TRUE(sink.contains(log::Level::Debug, kStages, "Reusing cached query embedding for hybrid retrieval"));
    EXPECT_FALSE(sink.contains(log::Level::Debug, kStages, "Generating query embedding for hybrid retrieval"));
}

TEST_F(StagePaths, a_missing_embedding_fails_its_stage_and_leaves_none) {
    // The service does answer, but with an empty list, so the failure comes from reading the reply
    // and not from the transport.
    fake.script(routes::kEmbeddings, ScriptedAnswer::embeddings({}));
    auto empty = context();
    auto failed = run(stages::embed(empty));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().display(), "LLM parsing error: No embedding data received");
    EXPECT_FALSE(empty.query_embedding);

    run(db().query("DELETE system_settings:current;"));
    // The empty answer above already cost a request, so the later check compares with this count
    // rather than with zero.
    const auto sent = fake.requests().size();
    auto unset = context();
    failed = run(stages::embed(unset));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().display(), "Not found: System settings not found");
    EXPECT_EQ(fake.requests().size(), sent) << "no request without settings";

    // Candidate collection refuses to search without one, after its first event.
    log::testing::CaptureSink sink("composite_retrieval=debug");
    // `unset` still has no embedding after its failed stage, which is the state to refuse. The
    // first event is logged and the counts event is not, so the refusal falls between the two.
    failed = run(stages::collect_candidates(unset));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().display(), "Internal service error: query embedding missing before candidate collection");
    EXPECT_TRUE(sink.contains(log::Level::Debug, kStages, "Collecting initial candidates via vector and FTS search"));
    EXPECT_FALSE(sink.contains(log::Level::Debug, kStages, "Hybrid retrieval initial candidate counts"));
    EXPECT_TRUE(unset.entity_candidates.empty());
}

// Lengths are characters, not bytes. The wide query is 130 two-byte characters, 260 bytes, and its
// preview keeps 120 of them, 240 bytes; a cut at 120 bytes would leave only 60.
TEST_F(StagePaths, the_preview_holds_120_characters_with_line_feeds_as_spaces) {
    const std::string e_acute = "\xC3\xA9";
    std::string wide;
    for (int i = 0; i < 130; ++i) wide += e_acute;
    std::string wide_preview;
    for (int i = 0; i < 120; ++i) wide_preview += e_acute;
    struct Case {
        std::string query, input_chars, truncated, preview;
    };
    // A query of 120 characters fits whole and 121 is the first length to be cut. In the last case
    // 3 + 2 + 3 + 1 + 5 gives 14 characters; each line feed becomes one space and the carriage
    // return stays, so the preview is as long as the query.
    const Case cases[] = {
        {std::string(120, 'a'), "120", "false", std::string(120, 'a')},
        {std::string(121, 'a'), "121", "true", std::string(120, 'a')},
        {wide, "130", "true", wide_preview},
        {"one\r\ntwo\nthree", "14", "false", "one\r two three"},
    };
    for (const auto& c : cases) {
        // A fresh sink for each case keeps the search below from finding the start event of an
        // earlier run.
        log::testing::CaptureSink sink("composite_retrieval=info");
        auto found = run(run_pipeline(db(), openai, c.query, "u1", RetrievalTuning::defaults(), {}));
        ASSERT_TRUE(found) << found.error().debug();
        auto events = sink.events();
        auto start = std::find_if(events.begin(), events.end(),
                                  [](const auto& e) { return e.message == "Starting ingestion retrieval pipeline"; });
        // Has to end the test on failure, since the lines below dereference the iterator.
        ASSERT_NE(start, events.end());
        EXPECT_EQ(start->field_text("input_chars"), c.input_chars) << c.query;
        EXPECT_EQ(start->field_text("preview_truncated"), c.truncated) << c.query;
        EXPECT_EQ(start->field_text("preview"), c.preview) << c.query;
    }
    // The query itself keeps its line feeds.
    const auto embedded = fake.requests_to(routes::kEmbeddings);
    // Each case sends one embedding request, so the last one belongs to the query with the line
    // feeds.
    ASSERT_EQ(embedded.size(), 4u);
    // The doubled backslashes look for JSON escapes in the request body, not for raw control
    // characters.
    EXPECT_NE(embedded.back().body.find("one\\r\\ntwo\\nthree"), std::string::npos);
}

TEST_F(StagePaths, rerank_skips_fewer_than_two_and_keeps_an_empty_answer_unapplied) {
    reranking::testing::ScriptedEngine* scripted = nullptr;
    auto pool = scripted_pool(&scripted);
    for (std::size_t n : {0u, 1u}) {
        // The context owns the lease, so the end of each pass gives it back. With one engine in
        // the pool, a lease still held would leave the next checkout waiting.
        auto ctx = context(run(pool->checkout()));
        for (std::size_t i = 0; i < n; ++i) ctx.entities.push_back(candidate("e" + std::to_string(i), 0.5f));
        log::testing::CaptureSink sink("composite_retrieval=debug");
        run(testing::finished(stages::rerank(ctx)));
        EXPECT_TRUE(sink.contains(log::Level::Debug, kStages, "Skipping reranking stage; less than two entities available"));
        EXPECT_EQ(ctx.entities.size(), n);
    }
    EXPECT_TRUE(scripted->asked.empty()) << "the reranker is never asked";

    // The outcome is handed over directly, so no lease is needed. Twelve entities exceed the
    // default `rerank_keep_top` of 8, so a cut would show in the size.
    auto ctx = context();
    for (int i = 0; i < 12; ++i) ctx.entities.push_back(candidate("e" + std::to_string(10 + i), 0.9f - 0.01f * i));
    log::testing::CaptureSink sink("composite_retrieval=debug");
    stages::apply_rerank_outcome(ctx, std::vector<reranking::RerankScore>{});
    EXPECT_TRUE(sink.contains(log::Level::Debug, kStages, "Reranker returned no results; retaining original ordering"));
    ASSERT_EQ(ctx.entities.size(), 12u) << "nothing applied, nothing cut";
    EXPECT_EQ(ctx.entities[0].entity.id, "e10");
    EXPECT_EQ(ctx.entities[0].fused, 0.9f);
}

// The service holds its answer for 30 s while the caller waits 200 ms. The lease has moved into
// the run and comes back only when the run lets go of it, so a free permit after the race shows
// that the cancellation reached that far.
TEST_F(StagePaths, a_run_dropped_by_its_caller_returns_its_lease_at_once) {
    using namespace boost::asio::experimental::awaitable_operators;
    fake.script(routes::kEmbeddings, ScriptedAnswer::embeddings({query_vector()}).with_delay(30s));
    auto pool = scripted_pool();
    const auto started = std::chrono::steady_clock::now();
    auto race = [&]() -> boost::asio::awaitable<bool> {
        auto lease = co_await pool->checkout();
        boost::asio::steady_timer gives_up(co_await boost::asio::this_coro::executor, 200ms);
        // The `||` operator takes the first side to succeed, cancels the other and waits for it to
        // end. The index names the winner: 0 is the retrieval, 1 the timer.
        auto first = co_await (retrieve_entities(db(), openai, "tomato", "u1", std::move(lease)) ||
                               gives_up.async_wait(boost::asio::use_awaitable));
        co_return first.index() == 1;
    };
    EXPECT_TRUE(run(race())) << "the caller gave up first";
    // 15 s leaves room for a slow machine but stays well under the 30 s delay, so a run that sat
    // out the answer would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 15s) << "the embedding request was abandoned";
    EXPECT_EQ(pool->available_permits(), 1u);
}

// Holds every model run until the test opens it, and records how many ran at once.
class GatedEngine : public reranking::RerankEngine {
public:
    // Counts itself in, then blocks until the gate opens. The wait releases the mutex, so a second
    // run could enter and be counted meanwhile; this mutex does not hide an overlap. Once let
    // through, it scores each document 1.
    std::expected<std::vector<float>, std::string> score(std::string_view, std::span<const std::string> documents) override {
        std::unique_lock lock(mutex_);
        ++entered_;
        ++running_;
        most_at_once_ = std::max(most_at_once_, running_);
        // The test thread and the model runs wait on the same condition variable, so all are woken
        // and each checks its own predicate.
        changed_.notify_all();
        changed_.wait(lock, [&] { return open_; });
        --running_;
        return std::vector<float>(documents.size(), 1.0f);
    }
    // Whether `n` runs have entered within `limit`.
    bool entered_within(int n, std::chrono::milliseconds limit) {
        // `entered_` never goes down, so this counts the runs started so far, not those still
        // inside. It returns as soon as the count is reached and uses up `limit` only when it is
        // not.
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return entered_ >= n; });
    }
    // The gate does not close again, so a run that enters later passes straight through.
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    int most_at_once() {
        std::lock_guard lock(mutex_);
        return most_at_once_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int entered_ = 0, running_ = 0, most_at_once_ = 0;
    bool open_ = false;
};

TEST(EngineLock, two_leases_of_one_engine_run_one_after_the_other) {
    // Two engines, each with a blocking thread: the third checkout names the first lease's engine.
    std::vector<GatedEngine*> gated;
    std::vector<std::unique_ptr<reranking::RerankEngine>> engines;
    for (int i = 0; i < 2; ++i) {
        auto engine = std::make_unique<GatedEngine>();
        gated.push_back(engine.get());
        engines.push_back(std::move(engine));
    }
    auto pool = *reranking::RerankerPool::from_engines(std::move(engines));
    auto first = ::testing::database::run(pool->checkout());
    std::optional<reranking::RerankerLease> second = ::testing::database::run(pool->checkout());
    // Gives back the second lease while the first is kept. The next checkout goes on round the
    // pool and lands on the first engine again, so two live leases share it.
    second.reset();
    auto third = ::testing::database::run(pool->checkout());
    // The rest depends on this sharing: on separate engines both runs could enter at once without
    // breaking any rule.
    ASSERT_EQ(&first.engine(), &third.engine());
    // The pool was filled with GatedEngine objects only, so the downcast holds. The const has to
    // go because `open` and the waiting calls change the engine.
    auto* engine = static_cast<GatedEngine*>(const_cast<reranking::RerankEngine*>(&first.engine()));

    boost::asio::io_context io;
    // Both runs are queued before the loop thread starts, so `io.run()` finds work and does not
    // return at once.
    auto a = boost::asio::co_spawn(io, first.rerank("q", {"a", "b"}), boost::asio::use_future);
    auto b = boost::asio::co_spawn(io, third.rerank("q", {"c", "d"}), boost::asio::use_future);
    std::thread loop([&] { io.run(); });
    // From here to the join a failed check must let the test go on: an early return would destroy
    // a joinable std::thread, which terminates the program.
    EXPECT_TRUE(engine->entered_within(1, 10s));
    // When this passes it takes the whole 500 ms, because the second run must not show up.
    EXPECT_FALSE(engine->entered_within(2, 500ms)) << "the second run waits for the engine's lock";
    // Must come before the `get` calls. The first run sits at the gate and the second behind it,
    // so neither future could become ready.
    engine->open();
    EXPECT_TRUE(a.get());
    EXPECT_TRUE(b.get());
    loop.join();
    EXPECT_EQ(engine->most_at_once(), 1);
}

}  // namespace
}  // namespace composite_retrieval::pipeline
