// A database restarted under a connected client: `dbhost serve` stopped and started again on the
// same port and folder. The same Client carries on once it is back, signed in and with its
// selection; what was in flight fails and never runs twice; what is asked meanwhile fails as a
// connection failure; the attempts to connect again keep coming at the capped pause.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/surreal/client.hpp"
#include "dbhost_serve.hpp"
#include "print.hpp"
#include "reconnect_delay.hpp"
#include "run.hpp"

namespace platform::surreal {
namespace {

using namespace std::chrono_literals;
using testing::kEngineRoot;
using testing::run_async;
using testing::Serve;
using Executor = asio::any_io_executor;
using Clock = std::chrono::steady_clock;

asio::awaitable<void> pause_for(Executor ex, std::chrono::milliseconds length) {
    asio::steady_timer timer(ex, length);
    co_await timer.async_wait(asio::use_awaitable);
}

// The first answer of `text` once the client answers again, or the last failure after 20 s.
asio::awaitable<std::expected<Value, Error>> once_answering(Executor ex, const Client& client, std::string text) {
    const auto deadline = Clock::now() + 20s;
    for (;;) {
        auto entries = co_await client.query(text);
        if (entries && entries->at(0).ok()) co_return entries->at(0).result;
        if (Clock::now() > deadline) {
            if (!entries) co_return std::unexpected(entries.error());
            co_return std::unexpected(Error::protocol(to_surql(entries->at(0).result)));
        }
        co_await pause_for(ex, 100ms);
    }
}

// One `dbhost serve` in plain text and one over TLS, restarted by the tests.
class DatabaseRestart : public ::testing::TestWithParam<std::string> {
protected:
    static void SetUpTestSuite() {
        if (!testing::have_dbhost()) return;
        plain_ = new Serve({}, "surreal_restart_");
        authority_ = std::filesystem::temp_directory_path() / ("surreal_restart_ca_" + std::to_string(::getpid()));
        std::filesystem::create_directories(authority_);
        if (testing::make_test_authority(authority_))
            secure_ = new Serve({"--tls-cert", (authority_ / "server.pem").string(), "--tls-key",
                                 (authority_ / "server.key").string()},
                                "surreal_restart_tls_");
    }
    static void TearDownTestSuite() {
        delete plain_;
        delete secure_;
        plain_ = secure_ = nullptr;
        std::filesystem::remove_all(authority_);
    }
    void SetUp() override {
        if (!testing::have_dbhost()) GTEST_SKIP() << "no dbhost program at " << testing::dbhost_program();
        if (!serve()) FAIL() << "openssl could not make the test authority";
        if (serve()->host_port().empty()) FAIL() << "dbhost serve did not start";
        trusted_.emplace(authority_);
    }
    void TearDown() override {
        trusted_.reset();
        // A test that failed half-way leaves the next one a running host.
        if (serve() && !serve()->host_port().empty()) serve()->start_again();
    }
    bool secure() const { return GetParam() == "wss" || GetParam() == "https"; }
    Serve* serve() const { return secure() ? secure_ : plain_; }
    std::string address() const { return GetParam() + "://" + serve()->host_port(); }
    std::string database() const { return "restart_" + GetParam(); }

    static inline Serve* plain_ = nullptr;
    static inline Serve* secure_ = nullptr;
    static inline std::filesystem::path authority_;
    std::optional<testing::TrustedAuthority> trusted_;
};

TEST_P(DatabaseRestart, the_same_client_answers_again_after_a_restart_signed_in_and_with_its_selection) {
    struct Outcome {
        Error while_away;
        Value kept;
        Value written_after;
    };
    auto outcome = run_async([&](Executor ex) -> asio::awaitable<std::expected<Outcome, Error>> {
        auto client = co_await Client::open(ex, address(), kEngineRoot, "velka_test", database());
        if (!client) co_return std::unexpected(client.error());
        auto written = co_await client->query("DELETE kept; CREATE kept:one SET n = 1;");
        if (!written) co_return std::unexpected(written.error());
        serve()->stop();
        auto away = co_await client->query("RETURN 1;");
        if (away) co_return std::unexpected(Error::protocol("a query was answered while the database was stopped"));
        if (!serve()->start_again()) co_return std::unexpected(Error::protocol("dbhost did not start again"));
        // Read from the table, so that an answer shows both the sign-in and the selection.
        auto kept = co_await once_answering(ex, *client, "SELECT VALUE n FROM kept:one;");
        if (!kept) co_return std::unexpected(kept.error());
        auto after = co_await client->query("CREATE kept:two SET n = 2; SELECT VALUE n FROM kept ORDER BY n;");
        if (!after) co_return std::unexpected(after.error());
        co_return Outcome{away.error(), *kept, after->at(1).result};
    });
    ASSERT_TRUE(outcome) << outcome.error().debug();
    EXPECT_EQ(outcome->while_away.kind, ErrorKind::Connection) << outcome->while_away.debug();
    EXPECT_FALSE(outcome->while_away.message.empty());
    EXPECT_EQ(outcome->kept, Value(Array{Value(1)})) << to_surql(outcome->kept);
    EXPECT_EQ(outcome->written_after, Value(Array{Value(1), Value(2)})) << to_surql(outcome->written_after);
}

// The host stops a second into the write's three; its first statement has committed by then
// (the host runs one query at a time, so nobody can look before it ends). Had the client sent the
// write again, a second row would appear.
constexpr const char* kCount = "RETURN count(SELECT VALUE id FROM in_flight);";

TEST_P(DatabaseRestart, a_write_in_flight_when_the_database_stops_fails_with_the_connection_error_and_runs_once) {
    asio::thread_pool pool(4);
    auto ex = pool.get_executor();
    auto on_pool = [&](auto work) { return testing::run_on(ex, std::move(work)); };
    auto client = on_pool(Client::open(ex, address(), kEngineRoot, "velka_test", database()));
    ASSERT_TRUE(client) << client.error().debug();
    ASSERT_TRUE(on_pool(client->query("DELETE in_flight;")));

    auto slow = asio::co_spawn(ex, client->query("CREATE in_flight SET at = time::now(); SLEEP 3s;"), asio::use_future);
    std::this_thread::sleep_for(1s);
    serve()->stop();
    auto failed = slow.get();
    ASSERT_FALSE(failed) << "the write was answered although the database stopped under it";
    EXPECT_EQ(failed.error().kind, ErrorKind::Connection) << failed.error().debug();

    ASSERT_TRUE(serve()->start_again());
    auto counted = on_pool(once_answering(ex, *client, kCount));
    ASSERT_TRUE(counted) << counted.error().debug();
    // Long enough for a second run of the write to have stored its row.
    std::this_thread::sleep_for(1500ms);
    auto recounted = on_pool(client->query(kCount));
    ASSERT_TRUE(recounted) << recounted.error().debug();
    EXPECT_EQ(recounted->at(0).result, Value(1)) << to_surql(recounted->at(0).result);
    client->close();
    pool.join();
}

INSTANTIATE_TEST_SUITE_P(Transports, DatabaseRestart, ::testing::Values("ws", "http", "wss", "https"),
                         [](const auto& info) { return info.param; });

TEST(ReconnectDelay, doubles_from_the_first_pause_up_to_the_cap) {
    const std::pair<unsigned, int> cases[] = {{0, 100},  {1, 200},  {2, 400},     {3, 800},
                                              {4, 1600}, {5, 2000}, {6, 2000},    {1000, 2000},
                                              {~0u, 2000}};
    for (auto [attempt, ms] : cases) EXPECT_EQ(detail::reconnect_delay(attempt).count(), ms) << attempt;
}

// A WebSocket client whose database was stopped, and a listener on the database's port in its
// place: `accepting` runs for each connection the client's attempts make.
class Reconnecting : public ::testing::Test {
protected:
    void away(std::string database, ClientOptions options,
              std::function<void(asio::ip::tcp::socket)> accepting) {
        if (!testing::have_dbhost()) GTEST_SKIP() << "no dbhost program at " << testing::dbhost_program();
        serve_.emplace(std::vector<std::string>{}, "surreal_" + database + "_");
        ASSERT_FALSE(serve_->host_port().empty());
        const auto& host_port = serve_->host_port();
        const auto port = static_cast<unsigned short>(std::stoi(host_port.substr(host_port.rfind(':') + 1)));
        client = testing::run_on(pool.get_executor(), Client::open(pool.get_executor(), "ws://" + host_port,
                                                                   kEngineRoot, "velka_test", database, options));
        ASSERT_TRUE(client) << client.error().debug();
        serve_->stop();
        acceptor_.emplace(io, asio::ip::tcp::endpoint{asio::ip::make_address("127.0.0.1"), port});
        accepting_ = std::move(accepting);
        accept();
    }
    void TearDown() override {
        if (client) client->close();
        pool.join();
    }

    asio::thread_pool pool{2};
    asio::io_context io;
    std::expected<Client, Error> client = std::unexpected(Error::connection("not opened"));

private:
    void accept() {
        acceptor_->async_accept([this](const boost::system::error_code& ec, asio::ip::tcp::socket socket) {
            if (ec) return;
            accepting_(std::move(socket));
            accept();
        });
    }

    std::optional<Serve> serve_;
    std::optional<asio::ip::tcp::acceptor> acceptor_;
    std::function<void(asio::ip::tcp::socket)> accepting_;
};

// Each attempt fails at once (its connection is closed) and is counted. Uncapped doubling would
// leave gaps of 3.2 s and then 6.4 s within the watch.
TEST_F(Reconnecting, attempts_keep_coming_at_the_capped_pause_while_the_database_is_away) {
    std::vector<Clock::time_point> arrivals;
    away("backoff", {}, [&](asio::ip::tcp::socket socket) {
        arrivals.push_back(Clock::now());
        socket.close();
    });
    if (IsSkipped() || HasFatalFailure()) return;
    const auto watched_from = Clock::now();
    io.run_for(12s);
    const auto watched_to = Clock::now();

    ASSERT_GE(arrivals.size(), 4u);
    auto longest = arrivals.front() - watched_from;
    for (std::size_t i = 1; i < arrivals.size(); ++i) longest = std::max(longest, arrivals[i] - arrivals[i - 1]);
    longest = std::max(longest, watched_to - arrivals.back());
    EXPECT_LT(longest, detail::kLongestReconnectDelay + 1500ms)
        << std::chrono::duration_cast<std::chrono::milliseconds>(longest).count() << " ms without an attempt";
}

// The client is let go while an attempt to connect again hangs in its handshake (the listener
// never answers), and that attempt fails only afterwards: the attempts end, and nothing of the
// failed attempt is touched.
TEST_F(Reconnecting, a_client_let_go_during_an_attempt_ends_the_attempts) {
    std::vector<asio::ip::tcp::socket> held;
    ClientOptions options;
    options.request_timeout = 1s;
    away("let_go", options, [&](asio::ip::tcp::socket socket) { held.push_back(std::move(socket)); });
    if (IsSkipped() || HasFatalFailure()) return;
    for (int i = 0; i < 100 && held.empty(); ++i) io.run_for(100ms);
    ASSERT_FALSE(held.empty()) << "the client never tried to connect again";
    client = std::unexpected(Error::connection("let go"));  // its last copy, mid-handshake
    // The hanging attempt fails at its time-out; a later attempt would arrive within the cap.
    io.run_for(options.request_timeout + detail::kLongestReconnectDelay + 1s);
    EXPECT_EQ(held.size(), 1u) << "attempts went on after the client was let go";
}

}  // namespace
}  // namespace platform::surreal
