/*
 * These tests look at the accept loop behind the router: what it does when accept fails, whether
 * connections are handled side by side, and how they are spread over several event loops. Each
 * runs a real server and drives it with blocking clients from the test thread. What happened
 * inside is read from captured log events, a shared counter or the thread id a handler sends back.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <sstream>
#include <thread>

#include "platform/log/testing.hpp"
#include "test_server.hpp"

namespace platform::http::testing {
namespace {

using namespace std::chrono_literals;

// Lowers the open-file limit to the descriptors in use, so the next accept fails with EMFILE.
class NoFreeDescriptors {
public:
    // dup() returns the lowest free descriptor number, and the limit is one above the highest
    // number allowed. If 0 to 11 are open, dup() gives 12, and a limit of 12 leaves no number for
    // a new descriptor. Descriptors already open keep working.
    NoFreeDescriptors() {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        int next = ::dup(0);
        ::close(next);
        rlimit lowered = saved_;
        // Lowers only the soft limit; the hard limit stays as it was, so the process may raise the
        // soft one again without privileges.
        lowered.rlim_cur = static_cast<rlim_t>(next);
        ::setrlimit(RLIMIT_NOFILE, &lowered);
    }
    // Brings the limit back even when a failed assertion leaves the test early. Running restore()
    // twice is harmless, as it sets the same saved values again.
    ~NoFreeDescriptors() { restore(); }
    void restore() { ::setrlimit(RLIMIT_NOFILE, &saved_); }

private:
    rlimit saved_{};
};

// Accept fails while the connection is already waiting in the listen queue. The server has to log
// the error under the given target, keep its loop alive and serve that same connection once
// descriptors are free again.
TEST(Serve, logs_an_accept_failure_and_accepts_again_after_a_pause) {
    log::testing::CaptureSink logs("error");
    Router app;
    app.get("/", answer("served"));
    TestServer server(std::move(app), ServeOptions{.log_target = "main"});
    // The limit comes before the connection: the running accept loop would otherwise take it first.
    std::optional<NoFreeDescriptors> limit;
    // The hook runs between opening and connecting the client socket: earlier, the client itself
    // could get no descriptor. Connecting still succeeds, since the kernel completes it without an
    // accept.
    TestClient client(server.port(), [&] { limit.emplace(); });
    client.write(beast_http::verb::get, "/", {}, {});
    auto deadline = std::chrono::steady_clock::now() + 3s;
    std::vector<log::testing::CapturedEvent> events;
    // The failure is logged on a server thread at some later moment, so the test polls every 20 ms
    // and gives up after 3 s.
    while (events.empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
        events = logs.events();
    }
    // Has to come before the read below, because the pending connection cannot be accepted under
    // the lowered limit.
    limit->restore();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events[0].level, log::Level::Error);
    EXPECT_EQ(events[0].target, "main");
    EXPECT_EQ(events[0].message, "accept error: Too many open files");
    auto reply = client.read();
    EXPECT_EQ(reply.body, "served");
}

TEST(Serve, serves_many_connections_at_once) {
    constexpr int kClients = 20;
    auto inside = std::make_shared<std::atomic<int>>(0);
    Router app;
    // Each request waits until all of them are being handled at the same time.
    app.get("/together", [inside](Request&) -> asio::awaitable<Response> {
        ++*inside;
        asio::steady_timer timer(co_await asio::this_coro::executor);
        // Waits on a timer rather than sleeping, so the two server threads stay free to take in
        // the other requests. After 500 rounds of 10 ms, about 5 s, it gives up and answers
        // "alone" instead of hanging.
        for (int i = 0; i < 500 && *inside < kClients; ++i) {
            timer.expires_after(10ms);
            co_await timer.async_wait(asio::use_awaitable);
        }
        co_return Response::text(beast_http::status::ok, *inside >= kClients ? "together" : "alone");
    });
    TestServer server(std::move(app));
    std::vector<std::unique_ptr<TestClient>> clients;
    // All requests go out before the first answer is read. Reading inside this loop would block on
    // a request that is itself waiting for clients not yet created.
    for (int i = 0; i < kClients; ++i) {
        clients.push_back(std::make_unique<TestClient>(server.port()));
        clients.back()->write(beast_http::verb::get, "/together", {}, {});
    }
    for (auto& client : clients) EXPECT_EQ(client->read().body, "together");
}


TEST(Serve, hands_connections_out_among_the_given_event_loops_in_turn) {
    // Two loops, each run by one thread of its own; a request answers with the thread it ran on.
    asio::io_context first_loop(1), second_loop(1);
    // Without a guard, run() would return at once, as neither loop has any work before the first
    // connection is handed to it.
    auto first_guard = asio::make_work_guard(first_loop);
    auto second_guard = asio::make_work_guard(second_loop);
    std::thread first_thread([&] { first_loop.run(); });
    std::thread second_thread([&] { second_loop.run(); });
    auto name_of = [](std::thread::id id) {
        std::ostringstream out;
        out << id;
        return out.str();
    };
    Router app;
    app.get("/where", [name_of](Request&) -> asio::awaitable<Response> {
        co_return Response::text(beast_http::status::ok, name_of(std::this_thread::get_id()));
    });
    ServeOptions options;
    options.connection_loops = {first_loop.get_executor(), second_loop.get_executor()};
    {
        // The inner scope ends the clients and the server while both loops still exist, because
        // the connections run on those loops.
        TestServer server(std::move(app), std::move(options));
        std::vector<std::string> answered;
        std::vector<std::unique_ptr<TestClient>> clients;
        // Each client waits for its answer before the next one connects, which fixes the order of
        // acceptance and makes the expected first, second, first, second reliable.
        for (int i = 0; i < 4; ++i) {
            clients.push_back(std::make_unique<TestClient>(server.port()));
            answered.push_back(clients.back()->get("/where").body);
        }
        auto first = name_of(first_thread.get_id());
        auto second = name_of(second_thread.get_id());
        EXPECT_EQ(answered, (std::vector<std::string>{first, second, first, second}));
        // A second request on a kept-alive connection stays on its loop.
        EXPECT_EQ(clients[1]->get("/where").body, second);
    }
    first_guard.reset();
    second_guard.reset();
    // Makes run() return even if a connection is still waiting for input; the joins below could
    // otherwise block.
    first_loop.stop();
    second_loop.stop();
    first_thread.join();
    second_thread.join();
}

}  // namespace
}  // namespace platform::http::testing
