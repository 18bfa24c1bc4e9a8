// The client against the real engine through dbhost: `memory` (its pipes) and `dbhost serve`
// (WebSocket and HTTP, plain and over TLS with a certificate of a test authority made here).
// Skipped when no dbhost program is found ($VELKA_DBHOST, else the one of this repository).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/surreal/client.hpp"
#include "dbhost_serve.hpp"
#include "print.hpp"
#include "run.hpp"

namespace platform::surreal {
namespace {

using testing::run_async;
using Executor = asio::any_io_executor;

using testing::dbhost_program;
using testing::have_dbhost;
using testing::kEngineRoot;
using testing::make_test_authority;
using testing::Serve;
// Set before main, so the program path is fixed while the environment is still as the caller gave
// it; SetUp puts this path back into VELKA_DBHOST.
const std::string& kDbhost = dbhost_program();

// Each test runs once per transport. The parameter serves both as the URL scheme and as part of
// the name given to Client::open, so the ws and http runs, which share one server, work under
// different names.
class Engine : public ::testing::TestWithParam<std::string> {
protected:
    static void SetUpTestSuite() {
        // One server serves the whole suite. Without a dbhost program serve_ stays null, which is
        // fine only because SetUp skips the test before anything dereferences it.
        if (have_dbhost()) serve_ = new Serve();
    }
    static void TearDownTestSuite() {
        delete serve_;
        serve_ = nullptr;
    }
    void SetUp() override {
        if (!have_dbhost()) GTEST_SKIP() << "no dbhost program at " << kDbhost;
        ::setenv("VELKA_DBHOST", kDbhost.c_str(), 1);
        ::unsetenv("VELKA_FAKE_DBHOST");
        // The memory transport doesn't use the shared server, so its tests still run when that
        // server failed to start.
        if (GetParam() != "memory" && serve_->host_port().empty()) FAIL() << "dbhost serve did not start";
    }
    std::string address() const {
        if (GetParam() == "memory") return "memory";
        return GetParam() + "://" + serve_->host_port();
    }
    static inline Serve* serve_ = nullptr;
};

TEST_P(Engine, stores_and_reads_back_record_ids_datetimes_and_none) {
    auto entries = run_async([&](Executor ex) -> asio::awaitable<std::expected<std::vector<QueryEntry>, Error>> {
        auto client = co_await Client::open(ex, address(), kEngineRoot, "velka_test", "client_" + GetParam());
        if (!client) co_return std::unexpected(client.error());
        Object params;
        params.append("id", "0b9e1a53-2a44-4c5e-9d44-3b7c2f5b1a10");
        params.append("at", Datetime{1746308425, 123456789});
        params.append("gone", Value::none());
        // Four statements give four entries: 0 is the DELETE that clears old rows, 1 the CREATE, 2
        // the SELECT, and 3 a second CREATE of the same id, which must fail.
        co_return co_await client->query(
            "DELETE person; CREATE type::thing('person', $id) SET at = $at, gone = $gone, n = 7; "
            "SELECT * FROM type::thing('person', $id); CREATE type::thing('person', $id);",
            std::move(params));
    });
    ASSERT_TRUE(entries) << entries.error().debug();
    ASSERT_EQ(entries->size(), 4u);
    EXPECT_TRUE((*entries)[1].ok()) << to_surql((*entries)[1].result);
    const Value& row = (*entries)[2].result[std::size_t{0}];
    EXPECT_EQ(row["id"], Value(RecordId("person", "0b9e1a53-2a44-4c5e-9d44-3b7c2f5b1a10")));
    EXPECT_EQ(row["at"], Value(Datetime{1746308425, 123456789}));
    // A field set to NONE is not stored, so the key is absent from the row rather than present
    // with an empty value.
    EXPECT_FALSE(row.as_object()->contains("gone"));
    EXPECT_EQ(row["n"], Value(7));
    // A failing statement marks only its own entry: the query as a whole succeeded and the earlier
    // entries keep their results.
    EXPECT_FALSE((*entries)[3].ok());
    EXPECT_NE(to_surql((*entries)[3].result).find("already exists"), std::string::npos) << to_surql((*entries)[3].result);
}

TEST_P(Engine, refuses_a_wrong_root_password) {
    auto result = run_async([&](Executor ex) -> asio::awaitable<std::expected<std::string, Error>> {
        // The connection is opened with the right credentials and only the signin below carries
        // the wrong password. The Server kind checked at the end tells a refusal by the database
        // from a connection that failed.
        auto client = co_await Client::connect(ex, address(), kEngineRoot);
        if (!client) co_return std::unexpected(client.error());
        Credentials wrong{kEngineRoot.user, "not-it"};
        co_return co_await client->signin(wrong);
    });
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, ErrorKind::Server) << result.error().debug();
}

TEST_P(Engine, a_text_that_does_not_parse_fails_the_query) {
    auto result = run_async([&](Executor ex) -> asio::awaitable<std::expected<std::vector<QueryEntry>, Error>> {
        auto client = co_await Client::open(ex, address(), kEngineRoot, "velka_test", "client_" + GetParam());
        if (!client) co_return std::unexpected(client.error());
        co_return co_await client->query("SELEC nonsense");
    });
    // Unlike a statement that fails while running, a parse error leaves no entries at all: the
    // whole query comes back as an error.
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, ErrorKind::Server);
    EXPECT_NE(result.error().display().find("Parse error"), std::string::npos) << result.error().display();
}

Object numbered(int n) {
    Object params;
    params.append("n", n);
    return params;
}

TEST_P(Engine, a_thousand_queries_in_flight_each_get_their_own_answer) {
    constexpr int kQueries = 1000;
    auto answers = run_async([&](Executor ex) -> asio::awaitable<std::expected<std::vector<Value>, Error>> {
        auto client = co_await Client::open(ex, address(), kEngineRoot, "velka_test", "client_" + GetParam());
        if (!client) co_return std::unexpected(client.error());
        std::vector<asio::awaitable<std::expected<std::vector<QueryEntry>, Error>>> queries;
        // Nothing is sent yet: an asio awaitable does not start until it is awaited or spawned.
        // The calls are collected here so that gather can run them together on one client.
        for (int i = 0; i < kQueries; ++i) queries.push_back(client->query("RETURN $n", numbered(i)));
        std::vector<Value> out;
        // The check at the end counts on gather giving the answers in the order of the queries, so
        // that position i holds the answer to `RETURN i`.
        for (auto& answer : co_await testing::gather(ex, std::move(queries))) {
            if (!answer) co_return std::unexpected(answer.error());
            out.push_back(answer->at(0).result);
        }
        co_return out;
    });
    ASSERT_TRUE(answers) << answers.error().debug();
    ASSERT_EQ(answers->size(), static_cast<std::size_t>(kQueries));
    // Each number is distinct, so two answers handed to the wrong callers would show up as two
    // mismatches.
    for (int i = 0; i < kQueries; ++i) EXPECT_EQ((*answers)[i], Value(i)) << i;
}

// A write whose answer comes after the time-out is reported as timed out and must not be sent
// again: the server is still running it.
TEST_P(Engine, a_write_that_outlasts_the_time_out_runs_once) {
    using namespace std::chrono_literals;
    // The client gives up at 2 s while the statement sleeps for 3 s. The wait of 3.5 s then
    // reaches about 5.5 s: the first run ends near 3 s, and a second one sent at the time-out
    // would end near 5 s, so both would be counted.
    auto counted = run_async([&](Executor ex) -> asio::awaitable<std::expected<std::pair<Error, Value>, Error>> {
        auto client = co_await Client::open(ex, address(), kEngineRoot, "velka_test", "slow_" + GetParam(),
                                            ClientOptions{.request_timeout = 2s});
        if (!client) co_return std::unexpected(client.error());
        auto cleared = co_await client->query("DELETE slow_write;");
        if (!cleared) co_return std::unexpected(cleared.error());
        auto slow = co_await client->query("CREATE slow_write SET at = time::now(); SLEEP 3s;");
        // Here success is the failure: an answer within 2 s would mean that the time-out was never
        // put to the test.
        if (slow) co_return std::unexpected(Error::protocol("the slow write did not time out"));
        // Long enough for the statement, and for a second run of it, to finish.
        asio::steady_timer wait(ex, 3500ms);
        co_await wait.async_wait(asio::use_awaitable);
        // Sent on the same client, so this also needs the client to be usable after a time-out.
        auto count = co_await client->query("SELECT count() AS n FROM slow_write GROUP ALL;");
        if (!count) co_return std::unexpected(count.error());
        co_return std::pair{slow.error(), count->at(0).result};
    });
    ASSERT_TRUE(counted) << counted.error().debug();
    EXPECT_EQ(counted->first.kind, ErrorKind::Timeout) << counted->first.debug();
    // GROUP ALL folds the table into one row holding the count. A write that was sent again would
    // give 2.
    EXPECT_EQ(counted->second[std::size_t{0}]["n"], Value(1)) << to_surql(counted->second);
}

INSTANTIATE_TEST_SUITE_P(Transports, Engine, ::testing::Values("memory", "ws", "http"),
                         [](const auto& info) { return info.param; });

// `dbhost serve` over TLS. The client trusts the system's authorities, which OpenSSL reads from
// SSL_CERT_FILE when it is set: the test authority is trusted through it, as an administrator's
// own authority would be added to the system's.
class EngineOverTls : public ::testing::TestWithParam<std::string> {
protected:
    // Every early return leaves serve_ null. SetUp then tells the cases apart: no program skips
    // the test, a null serve_ means openssl failed, and an empty host_port means the server did
    // not come up.
    static void SetUpTestSuite() {
        if (!have_dbhost()) return;
        authority_ = std::filesystem::temp_directory_path() / ("surreal_tls_ca_" + std::to_string(::getpid()));
        std::filesystem::create_directories(authority_);
        if (!make_test_authority(authority_)) return;
        serve_ = new Serve({"--tls-cert", (authority_ / "server.pem").string(), "--tls-key",
                            (authority_ / "server.key").string()},
                           "surreal_engine_tls_");
    }
    static void TearDownTestSuite() {
        // The server goes first, since its certificate and key lie in the folder removed below.
        delete serve_;
        serve_ = nullptr;
        std::filesystem::remove_all(authority_);
    }
    void SetUp() override {
        if (!have_dbhost()) GTEST_SKIP() << "no dbhost program at " << kDbhost;
        if (!serve_) FAIL() << "openssl could not make the test authority";
        if (serve_->host_port().empty()) FAIL() << "dbhost serve over TLS did not start";
        // Set for each test and not for the suite, because one test points SSL_CERT_FILE
        // elsewhere.
        trusted_.emplace(authority_);
    }
    void TearDown() override {
        // Puts back the value from before SetUp, even when the test itself has overwritten
        // SSL_CERT_FILE.
        trusted_.reset();
    }
    std::string address() const { return GetParam() + "://" + serve_->host_port(); }
    static inline Serve* serve_ = nullptr;
    static inline std::filesystem::path authority_;
    std::optional<testing::TrustedAuthority> trusted_;
};

TEST_P(EngineOverTls, signs_in_and_queries_with_a_certificate_of_a_trusted_authority) {
    auto entries = run_async([&](Executor ex) -> asio::awaitable<std::expected<std::vector<QueryEntry>, Error>> {
        auto client = co_await Client::open(ex, address(), kEngineRoot, "velka_test", "tls_" + GetParam());
        if (!client) co_return std::unexpected(client.error());
        Object params;
        params.append("n", 41);
        // 41 is sent and 42 comes back, so the parameter went through the server's arithmetic.
        // SELECT VALUE gives bare values instead of rows, hence the array with a single 42.
        co_return co_await client->query("CREATE tls_probe:one SET n = $n + 1; SELECT VALUE n FROM tls_probe:one;",
                                         std::move(params));
    });
    ASSERT_TRUE(entries) << entries.error().debug();
    ASSERT_EQ(entries->size(), 2u);
    EXPECT_TRUE((*entries)[0].ok()) << to_surql((*entries)[0].result);
    EXPECT_EQ((*entries)[1].result, Value(Array{Value(42)}));
}

// SetUp has already made the right authority trusted; this test replaces it before the client
// connects, and TearDown restores the environment.
TEST_P(EngineOverTls, refuses_a_server_whose_authority_is_not_trusted) {
    // Another authority's certificate stands in for the system's list.
    const auto other = authority_ / "other";
    std::filesystem::create_directories(other);
    // Both authorities carry the subject name velka-test-ca and differ in their keys, so a client
    // that compared names alone would wrongly accept the server.
    ASSERT_TRUE(make_test_authority(other));
    ::setenv("SSL_CERT_FILE", (other / "ca.pem").c_str(), 1);
    auto result = run_async([&](Executor ex) -> asio::awaitable<std::expected<bool, Error>> {
        auto client = co_await Client::connect(ex, address(), kEngineRoot);
        if (!client) co_return std::unexpected(client.error());
        co_return true;
    });
    ASSERT_FALSE(result);
    // The refusal happens while the TLS connection is set up, before any request reaches the
    // database, hence Connection and not Server.
    EXPECT_EQ(result.error().kind, ErrorKind::Connection) << result.error().debug();
    EXPECT_NE(result.error().message.find("certificate was refused"), std::string::npos) << result.error().debug();
}

INSTANTIATE_TEST_SUITE_P(Transports, EngineOverTls, ::testing::Values("wss", "https"),
                         [](const auto& info) { return info.param; });

// The pids of this process's children, over all its threads.
std::vector<pid_t> children_of_this_process() {
    std::vector<pid_t> found;
    // Linux lists a child under the thread that forked it, so the main thread's list alone could
    // miss a host started from another thread.
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream in(task.path() / "children");
        for (pid_t pid; in >> pid;) found.push_back(pid);
    }
    return found;
}

bool process_gone(pid_t pid) {
    // Signal 0 delivers nothing and only checks whether the process can be signalled.
    if (::kill(pid, 0) != 0) return true;
    // Reparented and not yet reaped: a zombie has ended too.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The program name stands in parentheses and may itself hold spaces or parentheses, so the
    // search is for the last one. The state letter is two places on: in "123 (dbhost) Z 1" the
    // parenthesis is at 11 and the Z at 13.
    auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// Three processes take part: this test, a forked parent, and the host which that parent starts.
// The parent is ended with SIGKILL, so none of its own cleanup can run and the host has to notice
// the death by itself.
TEST(EmbeddedHost, a_memory_host_dies_with_its_parent_process) {
    if (!have_dbhost()) GTEST_SKIP() << "no dbhost program at " << kDbhost;
    ::setenv("VELKA_DBHOST", kDbhost.c_str(), 1);
    ::unsetenv("VELKA_FAKE_DBHOST");
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const pid_t parent = ::fork();
    ASSERT_GE(parent, 0);
    if (parent == 0) {
        // The parent of the host: connects, says which child is the host, then waits to be killed.
        ::close(report[0]);
        run_async([&](Executor ex) -> asio::awaitable<int> {
            auto client = co_await Client::connect(ex, "memory", kEngineRoot);
            pid_t host = 0;
            // An answer shows the host runs, so that its end below is the parent's doing.
            bool answered = false;
            if (client) {
                auto answer = co_await client->query("RETURN 1;", Object{});
                answered = answer && answer->size() == 1 && (*answer)[0].ok();
            }
            // Without an answer, or with any number of children other than one, host stays 0, and
            // the test fails on that value instead of watching a wrong process.
            if (answered) {
                auto children = children_of_this_process();
                if (children.size() == 1) host = children.front();
            }
            (void)!::write(report[1], &host, sizeof host);
            // Never returning keeps the client alive, so its destructor can't be what ends the
            // host.
            for (;;) ::pause();
            co_return 0;
        });
        ::_exit(0);
    }
    ::close(report[1]);
    pid_t host = 0;
    // Waits for the parent's report. This process has closed its own write end, so a parent that
    // dies early gives end of file and a short count.
    const auto got = ::read(report[0], &host, sizeof host);
    ::close(report[0]);
    ::kill(parent, SIGKILL);
    ::waitpid(parent, nullptr, 0);
    // Checked only after the parent is killed and reaped, so a failed assertion leaves no paused
    // process behind.
    ASSERT_EQ(got, static_cast<ssize_t>(sizeof host));
    ASSERT_GT(host, 0) << "the parent did not start exactly one answering host";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!process_gone(host) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Looks once more, so a host that ended during the last sleep still counts. One that is still
    // running is killed, to leave nothing behind after the test.
    const bool gone = process_gone(host);
    if (!gone) ::kill(host, SIGKILL);
    EXPECT_TRUE(gone) << "the host " << host << " outlived its parent by 10 s";
}

}  // namespace
}  // namespace platform::surreal
