// The client against fake peers over each transport: multiplexing, time-outs, broken
// connections, and what each transport puts on the wire.
#include "platform/surreal/client.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <thread>

#include "fake_peer.hpp"
#include "print.hpp"
#include "run.hpp"

namespace platform::surreal {
namespace {

using namespace std::chrono_literals;
using testing::kRoot;
using testing::run_async;
using Executor = asio::any_io_executor;

// The parameter of the suites below. WebSocket and Pipe carry many requests over one connection,
// while Http pairs each answer with its request by the exchange, which is why some checks leave it
// out.
enum class Via { WebSocket, Http, Pipe };

// gtest puts this text into the test's name, so every result must be unique and made of letters,
// digits and underscores only.
std::string via_name(const ::testing::TestParamInfo<Via>& info) {
    switch (info.param) {
        case Via::WebSocket: return "websocket";
        case Via::Http: return "http";
        case Via::Pipe: return "pipe";
    }
    return "unknown";
}

// gtest builds a new fixture for each test and each transport, so no test sees a server or
// connection left by another.
class ClientOverEachTransport : public ::testing::TestWithParam<Via> {
protected:
    // Runs before the test body, so the fake host is in place by the time a test opens the
    // "memory" address.
    void SetUp() override { testing::use_fake_dbhost(); }

    // The port is asked of the running server each time and not fixed, so the address is valid
    // only while this fixture lives.
    std::string address() const {
        switch (GetParam()) {
            case Via::WebSocket: return "ws://127.0.0.1:" + std::to_string(server_.port());
            case Via::Http: return "http://127.0.0.1:" + std::to_string(server_.port());
            case Via::Pipe: return "memory";
        }
        return "";
    }

    testing::FakeServer server_;
};

TEST_P(ClientOverEachTransport, opens_signs_in_selects_and_answers) {
    // Failures leave the coroutine as an Error and are asserted outside it, because gtest's ASSERT
    // macros contain a plain return, which a coroutine may not have. The other tests follow the
    // same pattern.
    auto version = run_async([&](Executor ex) -> asio::awaitable<std::expected<std::string, Error>> {
        auto client = co_await Client::open(ex, address(), kRoot, "velka", "main");
        if (!client) co_return std::unexpected(client.error());
        auto pinged = co_await client->ping();
        if (!pinged) co_return std::unexpected(pinged.error());
        co_return co_await client->version();
    });
    ASSERT_TRUE(version) << version.error().debug();
    EXPECT_EQ(*version, "surrealdb-2.6.0");
}

TEST_P(ClientOverEachTransport, refuses_a_wrong_root_password_with_the_servers_message) {
    auto opened = run_async([&](Executor ex) -> asio::awaitable<std::expected<void, Error>> {
        // Uses connect followed by an explicit signin, so that the wrong password meets the signin
        // call itself. A failed connect would come out through the same result; the kind, code and
        // text checked below tell the two apart.
        auto client = co_await Client::connect(ex, address(), kRoot);
        if (!client) co_return std::unexpected(client.error());
        // A named value, not a braced temporary: g++ 12 destroys braced temporaries in a
        // co_await expression twice.
        Credentials wrong{kRoot.user, "wrong"};
        auto token = co_await client->signin(wrong);
        if (!token) co_return std::unexpected(token.error());
        co_return std::expected<void, Error>{};
    });
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind, ErrorKind::Server);
    EXPECT_EQ(opened.error().code, -32000);
    EXPECT_EQ(opened.error().display(),
              "There was a problem with the database: There was a problem with authentication");
}

TEST_P(ClientOverEachTransport, query_gives_every_statements_entry_with_params_intact) {
    // Holds the kinds that a careless conversion would lose: a NONE field that must not vanish or
    // turn into null, a time with a fraction of a second, and a record id that must not become
    // text.
    Object params{{"name", "x"}, {"absent", Value::none()}, {"at", Datetime{1746308425, 120000000}},
                  {"id", RecordId("user", "0b9e1a53-2a44-4c5e-9d44-3b7c2f5b1a10")}};
    auto entries = run_async([&](Executor ex) -> asio::awaitable<std::expected<std::vector<QueryEntry>, Error>> {
        auto client = co_await Client::open(ex, address(), kRoot, "velka", "main");
        if (!client) co_return std::unexpected(client.error());
        co_return co_await client->query("SELECT * FROM $id", params);
    });
    // The call as a whole succeeds although its second statement failed. A statement's error is
    // found in its own entry, so callers have to look at ok() for each one.
    ASSERT_TRUE(entries) << entries.error().debug();
    ASSERT_EQ(entries->size(), 2u);
    EXPECT_TRUE((*entries)[0].ok());
    EXPECT_EQ((*entries)[0].result, Value(params));
    // The two escapes are the UTF-8 bytes of the micro sign. The s after them is no hex digit, so
    // it ends the second escape and stays a letter.
    EXPECT_EQ((*entries)[0].time, "1.5\xC2\xB5s");
    EXPECT_FALSE((*entries)[1].ok());
    EXPECT_EQ((*entries)[1].status, "ERR");
    EXPECT_EQ((*entries)[1].result, Value("Database record `x:1` already exists"));
}

TEST_P(ClientOverEachTransport, a_thousand_requests_in_flight_each_get_their_own_answer) {
    constexpr int kRequests = 1000;
    auto answers = run_async([&](Executor ex) -> asio::awaitable<std::expected<std::vector<Value>, Error>> {
        auto client = co_await Client::open(ex, address(), kRoot, "velka", "main");
        if (!client) co_return std::unexpected(client.error());
        // An asio awaitable does not run until it is awaited or spawned, so this vector only
        // collects the calls; gather starts them.
        std::vector<asio::awaitable<std::expected<Value, Error>>> calls;
        for (int i = 0; i < kRequests; ++i) {
            // Later requests answer sooner, so answers come back out of order.
            Array params{Object{{"n", i}}, (kRequests - i) % 7};
            calls.push_back(client->call("echo", std::move(params)));
        }
        // Results are expected in the order of the calls, not of arrival; the check by index at
        // the end depends on it.
        auto answers_in_order = co_await testing::gather(ex, std::move(calls));
        std::vector<Value> out;
        for (auto& answer : answers_in_order) {
            if (!answer) co_return std::unexpected(answer.error());
            out.push_back(std::move(*answer));
        }
        co_return out;
    });
    ASSERT_TRUE(answers) << answers.error().debug();
    ASSERT_EQ(answers->size(), static_cast<std::size_t>(kRequests));
    for (int i = 0; i < kRequests; ++i) EXPECT_EQ((*answers)[i], Value(Object{{"n", i}})) << i;
}

TEST_P(ClientOverEachTransport, answers_out_of_order_reach_their_callers) {
    using namespace asio::experimental::awaitable_operators;
    auto both = run_async([&](Executor ex) -> asio::awaitable<std::expected<std::pair<Value, Value>, Error>> {
        auto client = co_await Client::open(ex, address(), kRoot, "velka", "main");
        if (!client) co_return std::unexpected(client.error());
        Array slow{"slow", 150};
        Array fast{"fast", 0};
        // Both calls are in flight together, and && gives the results in the order of its
        // operands. The slow answer is therefore a even though it arrives last.
        auto [a, b] = co_await (client->call("echo", std::move(slow)) && client->call("echo", std::move(fast)));
        if (!a) co_return std::unexpected(a.error());
        if (!b) co_return std::unexpected(b.error());
        co_return std::pair{*a, *b};
    });
    ASSERT_TRUE(both) << both.error().debug();
    EXPECT_EQ(both->first, Value("slow"));
    EXPECT_EQ(both->second, Value("fast"));
}

TEST_P(ClientOverEachTransport, times_out_a_request_nobody_answers_and_goes_on) {
    auto outcome = run_async([&](Executor ex) -> asio::awaitable<std::expected<Value, Error>> {
        ClientOptions options;
        // Applies to every request of this client, those made while opening included, so the fake
        // peer has to answer them within 200 ms too.
        options.request_timeout = 200ms;
        auto client = co_await Client::open(ex, address(), kRoot, "velka", "main", options);
        if (!client) co_return std::unexpected(client.error());
        auto silent = co_await client->call("silent", Array{});
        // The test for a value must come first: error() may be read only when the result holds no
        // value.
        if (silent || silent.error().kind != ErrorKind::Timeout)
            co_return std::unexpected(Error::protocol("silent did not time out"));
        if (silent.error().display() != "The database did not answer `silent` within 200 ms")
            co_return std::unexpected(silent.error());
        // An answer under an id nobody waits for is dropped, not handed to someone else. (HTTP
        // pairs an answer with its request by the exchange itself.)
        if (GetParam() != Via::Http) {
            auto misdirected = co_await client->call("wrong_id", Array{});
            if (misdirected || misdirected.error().kind != ErrorKind::Timeout)
                co_return std::unexpected(Error::protocol("wrong_id did not time out"));
        }
        Array params{"still here", 0};
        // Proves that a time-out costs only its own request: the same client must still send and
        // receive after one or two of them.
        co_return co_await client->call("echo", std::move(params));
    });
    ASSERT_TRUE(outcome) << outcome.error().debug();
    EXPECT_EQ(*outcome, Value("still here"));
}

// Requests sent at different times each get the whole time-out from their own start.
TEST_P(ClientOverEachTransport, each_request_times_out_at_its_own_deadline) {
    using Clock = std::chrono::steady_clock;
    using Timed = std::expected<std::pair<Clock::duration, Clock::duration>, Error>;
    auto timed = run_async([&](Executor ex) -> asio::awaitable<Timed> {
        using namespace asio::experimental::awaitable_operators;
        // With the second request starting 200 ms after the first, one deadline shared by both
        // would end the second after about 100 ms, well below the 300 ms checked at the end.
        auto client = co_await Client::open(ex, address(), kRoot, "velka", "main", ClientOptions{.request_timeout = 300ms});
        if (!client) co_return std::unexpected(client.error());
        // The coroutine reaches client and ex through the lambda's captures, so the lambda must
        // outlive it. Being a named local that lives past the co_await below, it does.
        auto silent = [&](Clock::duration delay) -> asio::awaitable<std::expected<Clock::duration, Error>> {
            asio::steady_timer wait(ex, delay);
            co_await wait.async_wait(asio::use_awaitable);
            // Taken after the wait, so the measured time leaves out the request's own delay and
            // counts only what the client made it wait.
            const auto started = Clock::now();
            auto answer = co_await client->call("silent", Array{});
            if (answer || answer.error().kind != ErrorKind::Timeout)
                co_return std::unexpected(Error::protocol("silent did not time out"));
            co_return Clock::now() - started;
        };
        auto [first, second] = co_await (silent(0ms) && silent(200ms));
        if (!first) co_return std::unexpected(first.error());
        if (!second) co_return std::unexpected(second.error());
        co_return std::pair{*first, *second};
    });
    ASSERT_TRUE(timed) << timed.error().debug();
    for (auto took : {timed->first, timed->second}) {
        // The lower bound is the rule under test; the upper one is wide so that a slow machine
        // does not fail the test.
        EXPECT_GE(took, 300ms);
        EXPECT_LT(took, 2s);
    }
}

// A caller that stops waiting (here a race it lost) is told at once, not at the time-out, and
// the connection goes on.
TEST_P(ClientOverEachTransport, a_cancelled_request_ends_at_once) {
    using Clock = std::chrono::steady_clock;
    using Outcome = std::expected<std::pair<Clock::duration, Value>, Error>;
    auto outcome = run_async([&](Executor ex) -> asio::awaitable<Outcome> {
        using namespace asio::experimental::awaitable_operators;
        // Longer than the 1 s limit checked below, so a request that ended through its time-out
        // instead of the cancellation would fail the test.
        auto client = co_await Client::open(ex, address(), kRoot, "velka", "main", ClientOptions{.request_timeout = 2s});
        if (!client) co_return std::unexpected(client.error());
        const auto started = Clock::now();
        asio::steady_timer soon(ex, 50ms);
        // The || operator cancels the loser but resumes only when both sides have finished. The
        // time measured next therefore includes how long the cancelled request took to end, not
        // just the 50 ms timer.
        auto raced = co_await (client->call("silent", Array{}) || soon.async_wait(asio::use_awaitable));
        // Index 1 is the timer. Index 0 would mean the request ended by itself, and then nothing
        // was cancelled.
        if (raced.index() != 1) co_return std::unexpected(Error::protocol("the silent request won the race"));
        const auto took = Clock::now() - started;
        Array params{"after", 0};
        auto echoed = co_await client->call("echo", std::move(params));
        if (!echoed) co_return std::unexpected(echoed.error());
        co_return std::pair{took, *echoed};
    });
    ASSERT_TRUE(outcome) << outcome.error().debug();
    EXPECT_LT(outcome->first, 1s);
    EXPECT_EQ(outcome->second, Value("after"));
}

// Answers reach the waiters of each executor on their own: a waiter's executor that is busy when
// its answer comes holds up nobody else's answer.
TEST_P(ClientOverEachTransport, a_busy_executor_holds_up_no_other_waiter) {
    using Clock = std::chrono::steady_clock;
    asio::io_context busy(1);
    // Without the guard run() would return at once, as the loop has no work yet, and the coroutine
    // spawned later would never run.
    auto keep_busy_running = asio::make_work_guard(busy);
    std::thread busy_thread([&] { busy.run(); });
    // Declared out here because its answer is collected only after the coroutine that fills it has
    // finished.
    std::future<std::expected<Value, Error>> from_busy;
    auto took = run_async([&](Executor ex) -> asio::awaitable<std::expected<Clock::duration, Error>> {
        auto client = co_await Client::open(ex, address(), kRoot, "velka", "main");
        if (!client) co_return std::unexpected(client.error());
        // Takes the client by value, so the coroutine's frame keeps its own handle. It may still
        // be waiting when the outer coroutine ends and its local client is gone.
        auto ask = [](Client shared) -> asio::awaitable<std::expected<Value, Error>> {
            Array params{"busy", 100};
            co_return co_await shared.call("echo", std::move(params));
        };
        from_busy = asio::co_spawn(busy, ask(*client), asio::use_future);
        // The busy loop blocks after its request went out, until well after both answers came.
        asio::post(busy, [] { std::this_thread::sleep_for(1500ms); });
        const auto started = Clock::now();
        Array params{"free", 150};
        // This answer is due after 150, the busy one after 100, both while the busy loop sleeps
        // for 1500 ms. If delivery waited for that loop, this call would take well over the 1 s
        // allowed below.
        auto free = co_await client->call("echo", std::move(params));
        if (!free) co_return std::unexpected(free.error());
        co_return Clock::now() - started;
    });
    // The order matters: get() waits until the busy coroutine is done, then the guard is released
    // so run() can return, then the thread is joined. All of it comes before the assertions, since
    // a failed ASSERT leaves the function and destroying a joinable thread ends the program.
    auto busy_answer = from_busy.get();
    keep_busy_running.reset();
    busy_thread.join();
    ASSERT_TRUE(took) << took.error().debug();
    EXPECT_LT(*took, 1s);
    ASSERT_TRUE(busy_answer) << busy_answer.error().debug();
    EXPECT_EQ(*busy_answer, Value("busy"));
}

// The first element is what comes back, the second a delay that cycles through 0, 1, 2. Sending
// and checking both use this function, so the expected answers follow any change to it.
Array echo_params(int who, int round) {
    Array params{Object{{"who", who}, {"round", round}}, round % 3};
    return params;
}

// Callers resumed with their answers in one batch send their next requests together; each
// still gets the answer to its own.
TEST_P(ClientOverEachTransport, callers_resumed_together_each_get_the_answer_to_their_next_request) {
    constexpr int kCallers = 64;
    constexpr int kRounds = 10;
    auto answers = run_async([&](Executor ex) -> asio::awaitable<std::expected<std::vector<Value>, Error>> {
        // Short: a request held back and never sent fails the test here instead of hanging it.
        ClientOptions options;
        options.request_timeout = 5s;
        auto client = co_await Client::open(ex, address(), kRoot, "velka", "main", options);
        if (!client) co_return std::unexpected(client.error());
        // Each caller sends its next request only after the previous answer, so at most 64 are in
        // flight. An answer given to the wrong caller shows up in who, one from the wrong turn in
        // round.
        auto caller = [](Client shared, int who) -> asio::awaitable<std::expected<Value, Error>> {
            Array got;
            for (int round = 0; round < kRounds; ++round) {
                auto answer = co_await shared.call("echo", echo_params(who, round));
                if (!answer) co_return std::unexpected(answer.error());
                got.push_back(std::move(*answer));
            }
            co_return Value(std::move(got));
        };
        std::vector<asio::awaitable<std::expected<Value, Error>>> calls;
        for (int who = 0; who < kCallers; ++who) calls.push_back(caller(*client, who));
        std::vector<Value> out;
        for (auto& answer : co_await testing::gather(ex, std::move(calls))) {
            if (!answer) co_return std::unexpected(answer.error());
            out.push_back(std::move(*answer));
        }
        co_return out;
    });
    ASSERT_TRUE(answers) << answers.error().debug();
    ASSERT_EQ(answers->size(), static_cast<std::size_t>(kCallers));
    for (int who = 0; who < kCallers; ++who) {
        Array expected;
        // Takes only the first parameter, since the delay is not part of the echoed answer.
        for (int round = 0; round < kRounds; ++round) expected.push_back(echo_params(who, round)[std::size_t{0}]);
        EXPECT_EQ((*answers)[who], Value(std::move(expected))) << who;
    }
}

// The connection reads on a thread of its own; its answers still reach each caller on the
// caller's executor.
TEST_P(ClientOverEachTransport, resumes_each_caller_on_its_own_executor) {
    asio::thread_pool pool(2);
    auto ex = pool.get_executor();
    // Spawned on the pool directly so that the test knows which executor the caller belongs to and
    // can ask it about the current thread.
    auto off_the_pool = asio::co_spawn(
        pool,
        [&]() -> asio::awaitable<std::expected<int, Error>> {
            auto client = co_await Client::open(ex, address(), kRoot, "velka", "main");
            if (!client) co_return std::unexpected(client.error());
            int elsewhere = 0;
            for (int i = 0; i < 20; ++i) {
                auto pinged = co_await client->ping();
                if (!pinged) co_return std::unexpected(pinged.error());
                // Must directly follow the co_await, as it asks where this coroutine was just
                // resumed. Either pool thread is right; any other thread, such as the connection's
                // reader, is counted.
                if (!ex.running_in_this_thread()) ++elsewhere;
            }
            co_return elsewhere;
        },
        asio::use_future);
    // Blocks the test thread, which is not in the pool, until the coroutine has finished; join
    // then waits for the pool's threads before the locals go away.
    auto result = off_the_pool.get();
    pool.join();
    ASSERT_TRUE(result) << result.error().debug();
    EXPECT_EQ(*result, 0);
}

// gtest expands this when the tests are registered at start, so it also covers tests of this suite
// that are defined further down.
INSTANTIATE_TEST_SUITE_P(Transports, ClientOverEachTransport,
                         ::testing::Values(Via::WebSocket, Via::Http, Via::Pipe), via_name);

// Answers are decoded by their waiters: one that cannot be fails its own request only.
TEST_P(ClientOverEachTransport, an_answer_that_cannot_be_decoded_fails_its_request_and_no_other) {
    using Outcome = std::expected<Value, Error>;
    // Returns both outcomes side by side because the first is meant to fail; the usual early
    // return on an error would hide the second.
    auto [bad, after] = run_async([&](Executor ex) -> asio::awaitable<std::pair<Outcome, Outcome>> {
        auto client = co_await Client::open(ex, address(), kRoot, "velka", "main");
        // A failed open fills both places. The checks on the first then fail on its kind or
        // message, so it cannot pass for a decoding error.
        if (!client) co_return std::pair{Outcome(std::unexpected(client.error())), Outcome(std::unexpected(client.error()))};
        auto first = co_await client->call("bad_text", Array{});
        auto second = co_await client->call("version", Array{});
        co_return std::pair{std::move(first), std::move(second)};
    });
    ASSERT_FALSE(bad);
    // The codec itself reports ErrorKind::Decode; at the client's level the same failure counts as
    // a breach of protocol by the peer.
    EXPECT_EQ(bad.error().kind, ErrorKind::Protocol) << bad.error().debug();
    EXPECT_TRUE(bad.error().message.starts_with("The database sent an answer that is not valid CBOR")) << bad.error().message;
    ASSERT_TRUE(after) << after.error().debug();
    EXPECT_EQ(after->as_text() ? *after->as_text() : "", "surrealdb-2.6.0");
}

// WebSocket and pipe hold one connection; HTTP has none to break.
class ClientOverAStream : public ClientOverEachTransport {};

TEST_P(ClientOverAStream, a_broken_connection_fails_every_waiting_request_and_later_ones) {
    auto results = run_async([&](Executor ex) -> asio::awaitable<std::vector<std::expected<Value, Error>>> {
        std::vector<std::expected<Value, Error>> out;
        auto client = co_await Client::open(ex, address(), kRoot, "velka", "main");
        if (!client) {
            out.push_back(std::unexpected(client.error()));
            co_return out;
        }
        std::vector<asio::awaitable<std::expected<Value, Error>>> silent;
        for (int i = 0; i < 5; ++i) silent.push_back(client->call("silent", Array{}));
        // Waits 50 ms so that the five silent requests are already waiting when the connection
        // breaks. Its own call gets no answer either and must fail like them.
        auto hang_up = [&]() -> asio::awaitable<std::expected<Value, Error>> {
            asio::steady_timer timer(ex, 50ms);
            co_await timer.async_wait(asio::use_awaitable);
            co_return co_await client->call("hang_up", Array{});
        };
        silent.push_back(hang_up());
        for (auto& r : co_await testing::gather(ex, std::move(silent))) out.push_back(std::move(r));
        // Sent only after the break has been reported, to show that a request on a dead connection
        // fails as well and does not wait for its time-out.
        out.push_back(co_await client->call("ping", Array{}));
        co_return out;
    });
    // Five silent requests, the one that hangs up and the late ping. If opening fails there is a
    // single entry, so the count also catches that.
    ASSERT_EQ(results.size(), 7u);
    for (const auto& r : results) {
        ASSERT_FALSE(r);
        // The kind separates a reported break from requests that merely ran into their time-out.
        EXPECT_EQ(r.error().kind, ErrorKind::Connection) << r.error().debug();
    }
}

INSTANTIATE_TEST_SUITE_P(Transports, ClientOverAStream, ::testing::Values(Via::WebSocket, Via::Pipe), via_name);

}  // namespace
}  // namespace platform::surreal
