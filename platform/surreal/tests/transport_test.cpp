// What each transport puts on the wire, and how each fails to connect.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <thread>

#include "fake_peer.hpp"
#include "testing/closed_port.hpp"
#include "platform/surreal/client.hpp"
#include "print.hpp"
#include "run.hpp"

namespace platform::surreal {
namespace {

using namespace std::chrono_literals;
using testing::kRoot;
using testing::run_async;
using Executor = asio::any_io_executor;

// `Client::open` signs in and selects before it returns, so one `ping` makes three requests. Each
// carries the credentials again.
TEST(HttpTransport, posts_cbor_to_rpc_with_basic_auth_and_the_selection_once_known) {
    testing::FakeServer server;
    auto done = run_async([&](Executor ex) -> asio::awaitable<std::expected<void, Error>> {
        auto address = "http://127.0.0.1:" + std::to_string(server.port());
        auto client = co_await Client::open(ex, address, kRoot, "velka", "main");
        if (!client) co_return std::unexpected(client.error());
        co_return co_await client->ping();
    });
    ASSERT_TRUE(done) << done.error().debug();
    auto seen = server.http_seen();
    ASSERT_EQ(seen.size(), 3u);  // signin, use, ping
    for (const auto& s : seen) {
        SCOPED_TRACE(s.method);
        EXPECT_EQ(s.target, "/rpc");
        EXPECT_EQ(s.content_type, "application/cbor");
        EXPECT_EQ(s.accept, "application/cbor");
    }
    EXPECT_EQ(seen[0].method, "signin");
    EXPECT_EQ(seen[0].authorization, "Basic cm9vdDpzM2NyZXQ=");  // root:s3cret
    EXPECT_EQ(seen[1].method, "use");
    EXPECT_EQ(seen[1].authorization, "Basic cm9vdDpzM2NyZXQ=");  // root:s3cret
    // The `use` request goes out before the selection is settled, so it carries no namespace; the
    // request after it is the first that does.
    EXPECT_EQ(seen[1].ns, "");
    EXPECT_EQ(seen[2].method, "ping");
    EXPECT_EQ(seen[2].ns, "velka");
    EXPECT_EQ(seen[2].db, "main");
    EXPECT_EQ(seen[2].authorization, "Basic cm9vdDpzM2NyZXQ=");
}

// A failure of either `connect` or `call` reaches `result`, so it is the exact text below that
// ties the error to the HTTP status.
TEST(HttpTransport, reports_a_status_that_carries_no_rpc_answer) {
    testing::FakeServer server;
    auto result = run_async([&](Executor ex) -> asio::awaitable<std::expected<Value, Error>> {
        auto address = "http://127.0.0.1:" + std::to_string(server.port());
        auto client = co_await Client::connect(ex, address, kRoot);
        if (!client) co_return std::unexpected(client.error());
        co_return co_await client->call("teapot", Array{});
    });
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), "The database answered HTTP 401 Unauthorized");
}

TEST(WebSocketTransport, opens_the_rpc_path_and_requires_the_cbor_subprotocol) {
    testing::FakeServer server;
    testing::FakeServer refusing({.accept_cbor = false});
    auto outcome = run_async([&](Executor ex) -> asio::awaitable<std::pair<bool, std::optional<Error>>> {
        // The trailing slash is on purpose: the server must still see "/rpc", not "//rpc". The
        // address of the refusing server has none.
        auto good_address = "ws://127.0.0.1:" + std::to_string(server.port()) + "/";
        auto bad_address = "ws://127.0.0.1:" + std::to_string(refusing.port());
        auto good = co_await Client::connect(ex, good_address, kRoot);
        auto bad = co_await Client::connect(ex, bad_address, kRoot);
        // The outcomes are reduced to plain data because both clients end with the coroutine. An
        // empty optional means that the refusing server was accepted, which fails the assertion on
        // `outcome.second`.
        co_return std::pair{good.has_value(), bad ? std::nullopt : std::optional(bad.error())};
    });
    EXPECT_TRUE(outcome.first);
    // Comparing the whole list also shows that the good connection took exactly one upgrade.
    EXPECT_EQ(server.ws_targets(), std::vector<std::string>{"/rpc"});
    ASSERT_TRUE(outcome.second);
    EXPECT_EQ(outcome.second->kind, ErrorKind::Connection);
    EXPECT_EQ(outcome.second->display(), "Cannot connect to the database at 127.0.0.1:" +
                                             std::to_string(refusing.port()) +
                                             ": the server did not accept the cbor subprotocol");
}

TEST(Transports, a_server_that_is_not_there_fails_connect_with_the_address) {
    ::testing::ClosedPort refusing;
    std::uint16_t port = refusing.port();
    // Both schemes must give the same kind and the same text, so a caller sees no difference
    // between transports when nothing listens.
    for (std::string scheme : {"ws", "http"}) {
        SCOPED_TRACE(scheme);
        auto result = run_async([&](Executor ex) -> asio::awaitable<std::expected<void, Error>> {
            auto address = scheme + "://127.0.0.1:" + std::to_string(port);
            auto client = co_await Client::connect(ex, address, kRoot);
            if (!client) co_return std::unexpected(client.error());
            co_return std::expected<void, Error>{};
        });
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind, ErrorKind::Connection);
        EXPECT_EQ(result.error().display(),
                  "Cannot connect to the database at 127.0.0.1:" + std::to_string(port) + ": Connection refused");
    }
}

// The kind is what tells this case apart: `Address` means the scheme itself was turned down, where
// a failed attempt to connect gives `Connection`.
TEST(Transports, a_refused_address_never_reaches_the_network) {
    auto result = run_async([&](Executor ex) -> asio::awaitable<std::expected<void, Error>> {
        auto client = co_await Client::connect(ex, "rocksdb://data", kRoot);
        if (!client) co_return std::unexpected(client.error());
        co_return std::expected<void, Error>{};
    });
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, ErrorKind::Address);
    EXPECT_EQ(result.error().display(),
              "Cannot connect to the `rocksdb` storage engine as it is not enabled in this build of SurrealDB");
}

// Signal 0 delivers nothing and only asks whether the pid exists. An exited process that nobody
// has waited for still counts as existing, so true also means that the host was reaped. The limit
// adds up the sleeps, not clock time: 5s allows 500 tries, 10ms apart.
bool process_gone_within(pid_t pid, std::chrono::milliseconds limit) {
    for (auto waited = 0ms; waited < limit; waited += 10ms) {
        if (::kill(pid, 0) != 0) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// The host reports its own environment, arguments and pid through the `env` call. That value
// outlives the client, so the pid can still be checked once the client is gone.
TEST(PipeTransport, hands_the_credentials_in_the_environment_and_the_host_ends_with_the_client) {
    testing::use_fake_dbhost();
    auto env = run_async([&](Executor ex) -> asio::awaitable<std::expected<Value, Error>> {
        auto client = co_await Client::connect(ex, "mem://", kRoot);
        if (!client) co_return std::unexpected(client.error());
        co_return co_await client->call("env", Array{});
    });  // the client is gone here
    ASSERT_TRUE(env) << env.error().debug();
    EXPECT_EQ((*env)["user"], Value(kRoot.user));
    EXPECT_EQ((*env)["pass"], Value(kRoot.pass));
    ASSERT_TRUE((*env)["argv"].as_array());
    // The two arguments are the program itself and `--stdio`; the credentials must not appear as
    // further ones.
    EXPECT_EQ((*env)["argv"].as_array()->size(), 2u);
    EXPECT_EQ((*env)["argv"][std::size_t{1}], Value("--stdio"));
    auto pid = (*env)["pid"].as_int();
    ASSERT_TRUE(pid);
    // Polled, because the process may need a moment to go after the client is dropped.
    EXPECT_TRUE(process_gone_within(static_cast<pid_t>(*pid), 5s));
}

// Linux lists one entry per live thread of the process in this directory, so the count covers
// threads started by libraries too.
std::size_t threads_now() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
}

// Accepts fewer threads than `count` as well, since an unrelated thread may end during the wait.
// Gives false once the sleeps add up to `limit`.
bool threads_down_to(std::size_t count, std::chrono::milliseconds limit) {
    for (auto waited = 0ms; waited < limit; waited += 10ms) {
        if (threads_now() <= count) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// A WebSocket or pipe connection reads and writes on a thread of its own, which ends with the
// connection, whether the client closes it or is dropped.
TEST(StreamTransports, a_connections_thread_ends_with_the_connection) {
    testing::use_fake_dbhost();
    testing::FakeServer server;
    for (std::string address : {"ws://127.0.0.1:" + std::to_string(server.port()), std::string("memory")}) {
        SCOPED_TRACE(address);
        // `run_async` makes a pool for each use and joins it before returning, so pool threads do
        // not disturb the counts taken between uses. With `close` false the client is simply
        // dropped as the coroutine ends.
        auto use_once = [&](bool close) {
            return run_async([&](Executor ex) -> asio::awaitable<std::expected<void, Error>> {
                auto client = co_await Client::connect(ex, address, kRoot);
                if (!client) co_return std::unexpected(client.error());
                // The ping's result is taken before `close`, so closing cannot turn a good use
                // into a failed one.
                auto pinged = co_await client->ping();
                if (close) client->close();
                co_return pinged;
            });
        };
        // The first pipe may start the thread every host is started from, which stays; what
        // else the first use started is left to end.
        const std::size_t at_start = threads_now();
        auto first = use_once(true);
        ASSERT_TRUE(first) << first.error().debug();
        // The 1 is the allowance for the thread that stays.
        ASSERT_TRUE(threads_down_to(at_start + 1, 6s));
        // Reaching `at_start + 1` does not prove that the first use has wound down: where no
        // lasting thread was started, the extra one may be the connection's own. The pause lets it
        // end, so that `before` is not one too high and does not hide a leak later.
        std::this_thread::sleep_for(300ms);
        const std::size_t before = threads_now();
        // Each way of ending is used twice. If only dropped clients left their thread behind, the
        // count would settle at `before + 2` and the check below would time out.
        for (bool close : {true, false, true, false}) {
            auto used = use_once(close);
            ASSERT_TRUE(used) << used.error().debug();
        }
        EXPECT_TRUE(threads_down_to(before, 6s)) << threads_now() << " threads, " << before << " before";
    }
}

TEST(PipeTransport, a_missing_host_program_is_a_clear_error) {
    ::setenv("VELKA_DBHOST", "/nonexistent/dbhost", 1);
    // The variable is set before connecting and removed before the assertions, because a failed
    // `ASSERT` returns at once and would leave the bad path in place for later tests.
    auto result = run_async([&](Executor ex) -> asio::awaitable<std::expected<void, Error>> {
        auto client = co_await Client::connect(ex, "memory", kRoot);
        if (!client) co_return std::unexpected(client.error());
        co_return std::expected<void, Error>{};
    });
    ::unsetenv("VELKA_DBHOST");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(),
              "Cannot start the database host /nonexistent/dbhost: No such file or directory");
}

// The first call makes the host write bytes that are no answer. The ping that follows must fail
// with the same error, which shows that the connection is finished and keeps its first cause.
TEST(PipeTransport, a_host_that_sends_garbage_fails_the_connection) {
    testing::use_fake_dbhost();
    auto result = run_async([&](Executor ex) -> asio::awaitable<std::pair<Error, Error>> {
        auto client = co_await Client::connect(ex, "memory", kRoot);
        if (!client) co_return std::pair{client.error(), client.error()};
        auto garbage = co_await client->call("garbage", Array{});
        auto after = co_await client->ping();
        // A default `Error` stands for a call that wrongly succeeded. It does not carry the
        // expected text, so the checks below fail instead of reading an error that is not there.
        co_return std::pair{garbage ? Error{} : garbage.error(), after ? Error{} : after.error()};
    });
    EXPECT_EQ(result.first.kind, ErrorKind::Protocol);
    EXPECT_NE(result.first.display().find("The database sent an answer that is not valid CBOR"), std::string::npos)
        << result.first.debug();
    EXPECT_EQ(result.second.display(), result.first.display());
}

}  // namespace
}  // namespace platform::surreal
