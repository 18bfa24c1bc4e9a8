// Groups whose children are cancelled before they have started: every child completes, the
// group reports the failure that ended it, and nothing leaves io_context::run().

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/async/operators.hpp"
#include "platform/async/spawn_child.hpp"

namespace platform::async {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Looks like a failed look-up: an error value, at once or after a hop through the executor.
asio::awaitable<int> fail(bool after_a_hop) {
    if (after_a_hop) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    co_return -1;
}

// A look-up that would take long; `ran` tells whether it started at all.
asio::awaitable<int> wait_long(bool& ran) {
    ran = true;
    asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
    co_await timer.async_wait(asio::use_awaitable);
    co_return 1;
}

bool is_aborted(const std::exception_ptr& thrown) {
    try {
        std::rethrow_exception(thrown);
    } catch (const boost::system::system_error& e) {
        return e.code() == asio::error::operation_aborted;
    } catch (...) {
    }
    return false;
}

struct Outcome {
    std::vector<std::size_t> order;
    std::vector<std::exception_ptr> thrown;
    std::vector<int> values;
    std::array<bool, 4> ran{};
};

// Four children on a strand of their own, joined with cancel-on-failure from a coroutine on the
// loop; `cancel_group` also cancels the whole group at once, before any child has run.
Outcome run_group(bool first_fails_after_a_hop, bool cancel_group) {
    asio::io_context io;
    Outcome out;
    std::optional<std::exception_ptr> ended;
    auto join = [&]() -> asio::awaitable<void> {
        auto strand = asio::make_strand(co_await asio::this_coro::executor);
        using Op = decltype(spawn_child(strand, fail(false)));
        std::vector<Op> children;
        children.push_back(spawn_child(strand, fail(first_fails_after_a_hop)));
        for (std::size_t i = 1; i < 4; ++i) children.push_back(spawn_child(strand, wait_long(out.ran[i])));
        asio::cancellation_signal stop;
        auto on_failure = [](std::exception_ptr thrown, int value) {
            return thrown || value < 0 ? asio::cancellation_type::terminal : asio::cancellation_type::none;
        };
        auto group = asio::experimental::make_parallel_group(std::move(children));
        auto waiting = group.async_wait(on_failure, asio::bind_cancellation_slot(stop.slot(), asio::use_awaitable));
        if (cancel_group) asio::post(co_await asio::this_coro::executor, [&stop] { stop.emit(asio::cancellation_type::terminal); });
        auto [order, thrown, values] = co_await std::move(waiting);
        out.order = order;
        out.thrown = thrown;
        out.values = values;
    };
    asio::co_spawn(io, join(), [&](std::exception_ptr e) { ended = e; });
    EXPECT_NO_THROW(io.run());
    EXPECT_TRUE(ended.has_value()) << "the group completed";
    if (ended && *ended) ADD_FAILURE() << "the joining coroutine threw";
    return out;
}

TEST(SpawnChild, a_group_cancelled_before_its_children_started_completes_every_child_with_its_failure) {
    struct Case {
        const char* name;
        bool after_a_hop;
        bool cancel_group;
    };
    const Case cases[] = {
        {"the first child fails at once, before the others start", false, false},
        {"the first child fails after a hop, its answer queued before the others start", true, false},
        {"the whole group is cancelled while its children are queued", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto out = run_group(c.after_a_hop, c.cancel_group);
        ASSERT_EQ(out.order.size(), 4u);
        ASSERT_EQ(out.thrown.size(), 4u);
        EXPECT_EQ(out.order.front(), 0u) << "the failure is the group's first completion";
        EXPECT_FALSE(out.thrown[0]);
        EXPECT_EQ(out.values[0], -1);
        for (std::size_t i = 1; i < 4; ++i) {
            EXPECT_TRUE(is_aborted(out.thrown[i])) << "child " << i << " completed with operation_aborted";
            // A cancellation the child's strand takes before the child is held for it: the child
            // then never runs. The group's own cancellation reaches the strand behind the starts.
            if (!c.cancel_group) EXPECT_FALSE(out.ran[i]) << "child " << i << " ran";
        }
    }
}

TEST(SpawnChild, a_started_child_still_receives_the_cancellation) {
    asio::io_context io;
    bool ran = false;
    std::optional<std::exception_ptr> ended;
    std::exception_ptr waited;
    auto join = [&]() -> asio::awaitable<void> {
        auto executor = co_await asio::this_coro::executor;
        // Both start at once on the caller's loop; the failure comes after a hop.
        auto [order, e0, r0, e1, r1] =
            co_await asio::experimental::make_parallel_group(spawn_child(executor, wait_long(ran)),
                                                             spawn_child(executor, fail(true)))
                .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
        EXPECT_EQ(order[0], 1u);
        EXPECT_EQ(r1, -1);
        waited = e0;
    };
    asio::co_spawn(io, join(), [&](std::exception_ptr e) { ended = e; });
    EXPECT_NO_THROW(io.run());
    ASSERT_TRUE(ended.has_value());
    EXPECT_FALSE(*ended);
    EXPECT_TRUE(ran);
    EXPECT_TRUE(is_aborted(waited)) << "the timer of the running child was cancelled";
}

asio::awaitable<void> throw_after_a_hop() {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    throw std::runtime_error("write failed");
}

TEST(SpawnChild, the_operators_join_and_race_with_the_loser_cancelled) {
    using namespace operators;
    asio::io_context io;
    bool slow_ran = false;
    std::optional<std::exception_ptr> ended;
    auto body = [&]() -> asio::awaitable<void> {
        auto both = co_await (fail(true) && fail(false));
        EXPECT_EQ(both, std::tuple(-1, -1));

        auto raced = co_await (wait_long(slow_ran) || fail(true));
        EXPECT_EQ(raced.index(), 1u);
        EXPECT_EQ(std::get<1>(raced), -1);

        std::string failure;
        try {
            co_await (throw_after_a_hop() && wait_long(slow_ran));
        } catch (const asio::multiple_exceptions& both_threw) {
            try {
                std::rethrow_exception(both_threw.first_exception());
            } catch (const std::runtime_error& e) {
                failure = e.what();
            }
        }
        EXPECT_EQ(failure, "write failed") << "the waiting side was cancelled, the failure rethrown";
    };
    asio::co_spawn(io, body(), [&](std::exception_ptr e) { ended = e; });
    EXPECT_NO_THROW(io.run());
    ASSERT_TRUE(ended.has_value());
    EXPECT_FALSE(*ended);
    EXPECT_TRUE(slow_ran);
}

}  // namespace
}  // namespace platform::async
