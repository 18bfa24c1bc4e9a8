/*
 * Checks when a Client reuses a connection and when it opens a new one, by counting what the fake
 * service accepted and received. in_turn sends requests one after the other; the tests with
 * parallel requests join several calls with the && operator. All requests of a test run inside one
 * run_sync call, because a connection belongs to the io_context it was opened on. Requests without
 * a script get a normal answer from the fake.
 */
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <vector>

#include "platform/openai/client.hpp"
#include "testing/fake_model_service.hpp"
#include "testing/run_sync.hpp"

namespace platform::openai {
namespace {

using namespace std::chrono_literals;
using ::testing::FakeModelService;
using ::testing::run_sync;
using ::testing::ScriptedAnswer;
namespace routes = ::testing::fake_routes;
using Answer = std::expected<EmbeddingResponse, Error>;

const EmbeddingRequest kEmbed{"m", {"text"}, 4};

// kept is the number of idle connections the client may hold; 0 switches keeping off.
ClientOptions options(std::size_t kept, std::chrono::milliseconds request_timeout = 2s) {
    ClientOptions o;
    o.connect_timeout = 500ms;
    o.request_timeout = request_timeout;
    o.max_idle_connections = kept;
    return o;
}

// The requests one after the other on one io_context, with a pause before each after the first.
asio::awaitable<std::vector<Answer>> in_turn(const Client& client, int count, std::chrono::milliseconds pause = 0ms) {
    // Results are stored as they come, failures included, so a test can look at the request that
    // follows a failed one.
    std::vector<Answer> out;
    for (int i = 0; i < count; ++i) {
        if (i > 0 && pause > 0ms) {
            // The timer suspends only this coroutine, so the io_context keeps running during the
            // pause.
            asio::steady_timer timer(co_await asio::this_coro::executor, pause);
            co_await timer.async_wait(asio::use_awaitable);
        }
        out.push_back(co_await client.embeddings(kEmbed));
    }
    co_return out;
}

TEST(KeptConnections, requests_in_turn_share_one_connection_and_none_are_kept_when_disabled) {
    struct Case {
        const char* name;
        std::size_t kept;
        std::size_t connections;
    };
    // Five requests in turn need one connection when it is kept and five when it is not. Both
    // cases must still deliver five requests.
    for (const auto& c : {Case{"kept", 8, 1}, Case{"disabled", 0, 5}}) {
        SCOPED_TRACE(c.name);
        FakeModelService fake;
        Client client("k", fake.base_url(), options(c.kept));
        auto answers = run_sync(in_turn(client, 5));
        for (const auto& a : answers) ASSERT_TRUE(a.has_value()) << a.error().message;
        EXPECT_EQ(fake.requests_to(routes::kEmbeddings).size(), 5u);
        EXPECT_EQ(fake.connections_accepted(), c.connections);
    }
}

TEST(KeptConnections, requests_in_flight_together_each_get_a_connection_that_later_requests_reuse) {
    using namespace asio::experimental::awaitable_operators;
    FakeModelService fake;
    Client client("k", fake.base_url(), options(8));
    // The captures live in the lambda object, not in the coroutine, so rounds has to stay alive
    // until run_sync returns.
    auto rounds = [&]() -> asio::awaitable<std::vector<Answer>> {
        std::vector<Answer> out;
        for (int round = 0; round < 3; ++round) {
            // && starts all three before waiting, so none can use another's connection in the same
            // round. A failed request is a returned value and not an exception, so it does not
            // cancel the other two.
            auto [a, b, c] = co_await (client.embeddings(kEmbed) && client.embeddings(kEmbed) && client.embeddings(kEmbed));
            out.push_back(std::move(a));
            out.push_back(std::move(b));
            out.push_back(std::move(c));
        }
        co_return out;
    };
    auto answers = run_sync(rounds());
    for (const auto& a : answers) ASSERT_TRUE(a.has_value()) << a.error().message;
    EXPECT_EQ(fake.requests_to(routes::kEmbeddings).size(), 9u);
    // Nine requests over three connections: the first round opens them, the other two rounds reuse
    // them.
    EXPECT_EQ(fake.connections_accepted(), 3u);
}

TEST(KeptConnections, the_kept_connections_are_bounded) {
    using namespace asio::experimental::awaitable_operators;
    FakeModelService fake;
    // With room for one idle connection, two parallel requests leave one connection over. Without
    // the bound the count below would be 2, and without any reuse it would be 4.
    Client client("k", fake.base_url(), options(1));
    auto two_rounds = [&]() -> asio::awaitable<bool> {
        bool ok = true;
        for (int round = 0; round < 2; ++round) {
            auto [a, b] = co_await (client.embeddings(kEmbed) && client.embeddings(kEmbed));
            ok = ok && a && b;
        }
        co_return ok;
    };
    ASSERT_TRUE(run_sync(two_rounds()));
    // One connection is kept after the first round; the second round needs one more.
    EXPECT_EQ(fake.connections_accepted(), 3u);
}

TEST(KeptConnections, a_connection_the_service_closed_while_idle_is_replaced_and_the_request_sent_once) {
    FakeModelService fake;
    // Only the first answer is scripted, and the fake closes the connection after it. The second
    // request gets the normal answer.
    fake.script(routes::kEmbeddings, ScriptedAnswer::embeddings({{1, 0, 0, 0}}).then_close());
    Client client("k", fake.base_url(), options(8));
    // The pause lets the service's close arrive before the next request.
    auto answers = run_sync(in_turn(client, 2, 100ms));
    for (const auto& a : answers) ASSERT_TRUE(a.has_value()) << a.error().message;
    // A request sent twice would make this 3, so the dead connection must be replaced without a
    // second copy reaching the service.
    EXPECT_EQ(fake.requests_to(routes::kEmbeddings).size(), 2u);
    EXPECT_EQ(fake.connections_accepted(), 2u);
}

// Once a request is out, the client cannot know whether the service acted on it, so it reports the
// failure and leaves a retry to the caller.
TEST(KeptConnections, a_request_that_may_have_reached_the_service_is_never_sent_again) {
    struct Case {
        const char* name;
        ScriptedAnswer second;
        Error::Kind kind;
    };
    Case cases[] = {
        {"closed_after_reading_it", ScriptedAnswer::closed_unanswered(), Error::Kind::Transport},
        {"timed_out", ScriptedAnswer::hanging(), Error::Kind::Timeout},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeModelService fake;
        // Scripts on a route are used up in order: the first request succeeds, the second meets
        // the failure, and the third gets the normal answer.
        fake.script(routes::kEmbeddings, ScriptedAnswer::embeddings({{1, 0, 0, 0}}));
        fake.script(routes::kEmbeddings, std::move(c.second));
        // The 300 ms limit ends the hanging case quickly.
        Client client("k", fake.base_url(), options(8, 300ms));
        auto answers = run_sync(in_turn(client, 3));
        ASSERT_TRUE(answers[0].has_value()) << answers[0].error().message;
        ASSERT_FALSE(answers[1].has_value());
        EXPECT_EQ(answers[1].error().kind, c.kind) << answers[1].error().message;
        ASSERT_TRUE(answers[2].has_value()) << answers[2].error().message;
        auto sent = fake.requests_to(routes::kEmbeddings);
        // This has to hold before sent[2] is read, and a fourth entry would mean that the failed
        // request was repeated.
        ASSERT_EQ(sent.size(), 3u);
        EXPECT_EQ(sent[1].connection, sent[0].connection) << "the second went on the kept connection";
        EXPECT_NE(sent[2].connection, sent[1].connection) << "the failed connection is not kept";
        // One connection serves the first two requests, and a new one serves the third.
        EXPECT_EQ(fake.connections_accepted(), 2u);
    }
}

}  // namespace
}  // namespace platform::openai
