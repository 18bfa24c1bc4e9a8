// The client against the real engine through dbhost: `memory` (its pipes) and `dbhost serve`
// (WebSocket and HTTP). Skipped when no dbhost program is found ($VELKA_DBHOST, else the one
// of this repository).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/surreal/client.hpp"
#include "print.hpp"
#include "run.hpp"

namespace platform::surreal {
namespace {

using testing::run_async;
using Executor = asio::any_io_executor;

const Credentials kEngineRoot{"root", "engine-pass"};

// Taken before any test changes the environment.
const std::string kDbhost = [] {
    const char* env = std::getenv("VELKA_DBHOST");
    return std::string(env && *env ? env : VELKA_DBHOST_DEFAULT);
}();

bool have_dbhost() { return ::access(kDbhost.c_str(), X_OK) == 0; }

// One `dbhost serve` on a free loopback port for the whole suite.
class Serve {
public:
    Serve() {
        dir_ = std::filesystem::temp_directory_path() / ("surreal_engine_" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
        int out[2];
        if (::pipe(out) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], STDOUT_FILENO);
            ::close(out[0]);
            ::setenv("SURREALDB_USERNAME", kEngineRoot.user.c_str(), 1);
            ::setenv("SURREALDB_PASSWORD", kEngineRoot.pass.c_str(), 1);
            ::execl(kDbhost.c_str(), kDbhost.c_str(), "serve", "--bind", "127.0.0.1:0", "--path", dir_.c_str(),
                    nullptr);
            ::_exit(127);
        }
        ::close(out[1]);
        FILE* lines = ::fdopen(out[0], "r");
        char line[256];
        while (std::fgets(line, sizeof line, lines)) {
            std::string_view text(line);
            if (text.starts_with("listening on ")) {
                text.remove_prefix(13);
                while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
                host_port_ = text;
                break;
            }
        }
        std::fclose(lines);
    }
    ~Serve() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
        std::filesystem::remove_all(dir_);
    }
    const std::string& host_port() const { return host_port_; }

private:
    std::filesystem::path dir_;
    pid_t pid_ = -1;
    std::string host_port_;
};

class Engine : public ::testing::TestWithParam<std::string> {
protected:
    static void SetUpTestSuite() {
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
    EXPECT_FALSE(row.as_object()->contains("gone"));
    EXPECT_EQ(row["n"], Value(7));
    EXPECT_FALSE((*entries)[3].ok());
    EXPECT_NE(to_surql((*entries)[3].result).find("already exists"), std::string::npos) << to_surql((*entries)[3].result);
}

TEST_P(Engine, refuses_a_wrong_root_password) {
    auto result = run_async([&](Executor ex) -> asio::awaitable<std::expected<std::string, Error>> {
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
        for (int i = 0; i < kQueries; ++i) queries.push_back(client->query("RETURN $n", numbered(i)));
        std::vector<Value> out;
        for (auto& answer : co_await testing::gather(ex, std::move(queries))) {
            if (!answer) co_return std::unexpected(answer.error());
            out.push_back(answer->at(0).result);
        }
        co_return out;
    });
    ASSERT_TRUE(answers) << answers.error().debug();
    ASSERT_EQ(answers->size(), static_cast<std::size_t>(kQueries));
    for (int i = 0; i < kQueries; ++i) EXPECT_EQ((*answers)[i], Value(i)) << i;
}

// A write whose answer comes after the time-out is reported as timed out and must not be sent
// again: the server is still running it.
TEST_P(Engine, a_write_that_outlasts_the_time_out_runs_once) {
    using namespace std::chrono_literals;
    auto counted = run_async([&](Executor ex) -> asio::awaitable<std::expected<std::pair<Error, Value>, Error>> {
        auto client = co_await Client::open(ex, address(), kEngineRoot, "velka_test", "slow_" + GetParam(),
                                            ClientOptions{.request_timeout = 2s});
        if (!client) co_return std::unexpected(client.error());
        auto cleared = co_await client->query("DELETE slow_write;");
        if (!cleared) co_return std::unexpected(cleared.error());
        auto slow = co_await client->query("CREATE slow_write SET at = time::now(); SLEEP 3s;");
        if (slow) co_return std::unexpected(Error::protocol("the slow write did not time out"));
        // Long enough for the statement, and for a second run of it, to finish.
        asio::steady_timer wait(ex, 3500ms);
        co_await wait.async_wait(asio::use_awaitable);
        auto count = co_await client->query("SELECT count() AS n FROM slow_write GROUP ALL;");
        if (!count) co_return std::unexpected(count.error());
        co_return std::pair{slow.error(), count->at(0).result};
    });
    ASSERT_TRUE(counted) << counted.error().debug();
    EXPECT_EQ(counted->first.kind, ErrorKind::Timeout) << counted->first.debug();
    EXPECT_EQ(counted->second[std::size_t{0}]["n"], Value(1)) << to_surql(counted->second);
}

INSTANTIATE_TEST_SUITE_P(Transports, Engine, ::testing::Values("memory", "ws", "http"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace platform::surreal
