// The reranker pool over a scripted engine: permits, fairness, rotation, abandoned waits, the
// model run off the caller's thread, results best first.

#include "composite_retrieval/reranking/pool.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <limits>
#include <thread>

#include "reranking/scripted_engine.hpp"
#include "testing/run_sync.hpp"

namespace composite_retrieval::reranking {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedEngine;

// Engines are numbered from 0 in list order. The pointers put in made do not own anything: the
// engines move into the pool, so use them only while the pool lives.
std::shared_ptr<RerankerPool> pool_of(std::size_t engines, std::vector<ScriptedEngine*>* made = nullptr) {
    std::vector<std::unique_ptr<RerankEngine>> list;
    for (std::size_t i = 0; i < engines; ++i) {
        auto engine = std::make_unique<ScriptedEngine>(i);
        if (made) made->push_back(engine.get());
        list.push_back(std::move(engine));
    }
    auto pool = RerankerPool::from_engines(std::move(list));
    EXPECT_TRUE(pool);
    return *pool;
}

// The downcast is unchecked and holds because pool_of fills its pools with ScriptedEngine alone.
std::size_t engine_of(const RerankerLease& lease) { return static_cast<const ScriptedEngine&>(lease.engine()).number; }

TEST(RerankerPool, refuses_a_pool_without_engines) {
    auto pool = RerankerPool::from_engines({});
    ASSERT_FALSE(pool);
    EXPECT_EQ(pool.error().display(), "Validation error: RERANKING_POOL_SIZE must be greater than zero");
}

TEST(RerankerPool, hands_engines_out_in_turn) {
    auto pool = pool_of(2);
    // The counter outlives a single pool, so earlier tests may have moved it. Reading it first
    // fixes the expected turn: a start of 3 over two engines gives 1, 0, 1, 0.
    const std::size_t start = NEXT_ENGINE_INDEX.load();
    std::vector<std::size_t> got;
    for (int i = 0; i < 4; ++i) {
        // The lease ends with each pass, so both engines are free at the next checkout and only
        // the rotation decides which one comes.
        auto lease = ::testing::run_sync(pool->checkout());
        got.push_back(engine_of(lease));
    }
    std::vector<std::size_t> expected;
    for (std::size_t i = 0; i < 4; ++i) expected.push_back((start + i) % 2);
    EXPECT_EQ(got, expected);
}

TEST(RerankerPool, a_checkout_beyond_the_permits_waits_for_a_drop_in_arrival_order) {
    auto pool = pool_of(2);
    asio::io_context io;
    std::vector<int> order;
    std::optional<RerankerLease> first, second;
    // The lease is kept in an optional outside the coroutine, so it outlives the coroutine and the
    // test can return it with reset().
    auto hold = [&](std::optional<RerankerLease>& slot) -> asio::awaitable<void> { slot.emplace(co_await pool->checkout()); };
    auto wait = [&](int n) -> asio::awaitable<void> {
        auto lease = co_await pool->checkout();
        order.push_back(n);
        // The lease is held across this timer, so the next waiter cannot get the permit until 5 ms
        // have passed.
        asio::steady_timer t(co_await asio::this_coro::executor, 5ms);
        co_await t.async_wait(asio::use_awaitable);
    };
    asio::co_spawn(io, hold(first), asio::detached);
    asio::co_spawn(io, hold(second), asio::detached);
    io.run_for(20ms);
    EXPECT_EQ(pool->available_permits(), 0u);
    // An io_context that has run out of work stays stopped, and a further run_for would return at
    // once without restart().
    io.restart();
    asio::co_spawn(io, wait(3), asio::detached);
    asio::co_spawn(io, wait(4), asio::detached);
    io.run_for(20ms);
    EXPECT_TRUE(order.empty()) << "both wait while two leases are out";
    // This frees one permit while second keeps the other, so waiters 3 and 4 must pass through the
    // same permit one after the other.
    first.reset();
    io.restart();
    io.run_for(100ms);
    EXPECT_EQ(order, (std::vector<int>{3, 4})) << "served first come, first served";
    second.reset();
    // The waiters' leases ended with their coroutines, so the permit from first is already back
    // and this reset brings the count to two.
    EXPECT_EQ(pool->available_permits(), 2u);
}

TEST(RerankerPool, abandoning_a_wait_takes_no_permit) {
    using namespace asio::experimental::awaitable_operators;
    auto pool = pool_of(1);
    asio::io_context io;
    std::optional<RerankerLease> held;
    bool timed_out = false;
    auto race = [&]() -> asio::awaitable<void> {
        held.emplace(co_await pool->checkout());
        asio::steady_timer t(co_await asio::this_coro::executor, 10ms);
        // The || operator cancels the side that loses. The only permit is in held, so the checkout
        // cannot finish and the timer, alternative 1, must win.
        auto winner = co_await (pool->checkout() || t.async_wait(asio::use_awaitable));
        timed_out = winner.index() == 1;
    };
    asio::co_spawn(io, race(), asio::detached);
    io.run_for(200ms);
    EXPECT_TRUE(timed_out);
    held.reset();
    EXPECT_EQ(pool->available_permits(), 1u) << "the abandoned waiter did not swallow the returned permit";
    auto again = ::testing::run_sync(pool->checkout());
    // The count drops to 0 because again is still alive here; the pool serves new callers after an
    // abandoned wait.
    EXPECT_EQ(pool->available_permits(), 0u);
}

TEST(RerankerLease, returns_one_score_per_document_best_first_equal_in_document_order) {
    std::vector<ScriptedEngine*> engines;
    auto pool = pool_of(1, &engines);
    // Sorted by score this gives 3.0 (document 1), the two 0.5 scores (documents 0 and 3, in that
    // order), then NaN (document 2).
    engines[0]->next.push_back(std::vector<float>{0.5f, 3.0f, std::numeric_limits<float>::quiet_NaN(), 0.5f});
    auto lease = ::testing::run_sync(pool->checkout());
    auto scores = ::testing::run_sync(lease.rerank("query", {"a", "b", "c", "d"}));
    ASSERT_TRUE(scores) << scores.error().display();
    ASSERT_EQ(scores->size(), 4u);
    EXPECT_EQ((*scores)[0].index, 1u);
    EXPECT_EQ((*scores)[1].index, 0u);
    EXPECT_EQ((*scores)[2].index, 3u);
    EXPECT_EQ((*scores)[3].index, 2u) << "a NaN score last";
    EXPECT_EQ(engines[0]->queries, (std::vector<std::string>{"query"}));
}

TEST(RerankerLease, runs_the_model_off_the_callers_thread) {
    std::vector<ScriptedEngine*> engines;
    auto pool = pool_of(1, &engines);
    auto lease = ::testing::run_sync(pool->checkout());
    std::thread::id caller;
    bool resumed_on_caller = false;
    auto check = [&]() -> asio::awaitable<bool> {
        // Taken inside the coroutine, so it names the thread that drives the coroutine and can be
        // compared with the one that resumes it.
        caller = std::this_thread::get_id();
        std::vector<std::string> documents{"a", "b"};
        auto scores = co_await lease.rerank("q", std::move(documents));
        resumed_on_caller = std::this_thread::get_id() == caller;
        co_return scores.has_value();
    };
    EXPECT_TRUE(::testing::run_sync(check()));
    EXPECT_TRUE(resumed_on_caller);
    ASSERT_EQ(engines[0]->threads.size(), 1u);
    EXPECT_NE(engines[0]->threads[0], caller) << "the model run must not block the event loop";
}

TEST(RerankerLease, a_failing_run_is_an_internal_error_and_the_lease_stays_usable) {
    std::vector<ScriptedEngine*> engines;
    auto pool = pool_of(1, &engines);
    // The engine takes its answers from the front, so the first run fails and the second one
    // scores.
    engines[0]->next.push_back(std::unexpected(std::string("model file missing")));
    engines[0]->next.push_back(std::vector<float>{1.0f, 2.0f});
    auto lease = ::testing::run_sync(pool->checkout());
    auto failed = ::testing::run_sync(lease.rerank("q", {"a", "b"}));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().display(), "Internal service error: model file missing");
    auto scores = ::testing::run_sync(lease.rerank("q", {"a", "b"}));
    ASSERT_TRUE(scores);
    // Without the second scripted answer both one-letter documents would score 1 by length and
    // document 0 would lead, so index 1 shows that the retry reached the engine and used 2.0.
    EXPECT_EQ((*scores)[0].index, 1u);
}

}  // namespace
}  // namespace composite_retrieval::reranking
