/*
 * Gives each caller a newly named database over one of three transports: in memory, or WebSocket
 * or HTTP to a host process that is started on first need. One process-wide object holds that
 * host, a connection per transport and the threads behind them. fresh_database opens a transport's
 * connection on the first call for it and afterwards only selects a new namespace and database on
 * it, so a test costs no new server. A mutex guards the host, the connections and the counter that
 * makes the names.
 */
#include "testing/database.hpp"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/thread_pool.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "common/storage/types/field_rules.hpp"

extern char** environ;

namespace testing::database {

namespace {

namespace fs = std::filesystem;
namespace surreal = platform::surreal;

std::string dbhost_program() {
    // An empty variable counts as unset, so the compiled-in default is used then too.
    const char* env = std::getenv("VELKA_DBHOST");
    return env && *env ? env : VELKA_DBHOST_DEFAULT;
}

// `dbhost serve` on a free loopback port; it prints "listening on HOST:PORT" once it accepts.
class ServeProcess {
public:
    ServeProcess(const surreal::Credentials& credentials) {
        // The process id keeps test programs that run at the same time apart; the removal clears
        // what an earlier process with the same id may have left.
        dir_ = fs::temp_directory_path() / ("velka_test_db_" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        // The credentials reach the host through its environment only, as in production.
        std::vector<std::string> env_text;
        // Inherited credentials are dropped so that each name occurs once, with this run's value.
        // The "=" in the prefix matters: SURREALDB_USERNAME_X=1 is passed on.
        for (char** e = environ; *e; ++e) {
            std::string_view entry(*e);
            if (!entry.starts_with("SURREALDB_USERNAME=") && !entry.starts_with("SURREALDB_PASSWORD="))
                env_text.emplace_back(entry);
        }
        env_text.push_back("SURREALDB_USERNAME=" + credentials.user);
        env_text.push_back("SURREALDB_PASSWORD=" + credentials.pass);
        std::vector<char*> envp;
        // Taken only once env_text is complete: a push_back could move the strings and leave these
        // pointers dangling.
        for (auto& text : env_text) envp.push_back(text.data());
        envp.push_back(nullptr);
        std::string program = dbhost_program();
        std::string path = dir_.string();
        std::vector<char*> argv{program.data(), const_cast<char*>("serve"), const_cast<char*>("--bind"),
                                const_cast<char*>("127.0.0.1:0"), const_cast<char*>("--path"), path.data(),
                                nullptr};

        int out[2];
        if (::pipe(out) != 0) {
            failure_ = "pipe failed";
            return;
        }
        // Both arrays were built before the fork, since a child of a threaded process may only
        // make async-signal-safe calls until it executes the program.
        pid_ = ::fork();
        if (pid_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            ::dup2(out[1], STDOUT_FILENO);
            ::close(out[0]);
            ::close(out[1]);
            ::execve(program.c_str(), argv.data(), envp.data());
            ::_exit(127);
        }
        ::close(out[1]);
        if (pid_ < 0) {
            ::close(out[0]);
            failure_ = "fork failed";
            return;
        }
        FILE* lines = ::fdopen(out[0], "r");
        char line[256];
        // Blocks until the host announces its address or ends. The parent has closed its own write
        // end, so a host that dies gives end of file here instead of a wait without end.
        while (std::fgets(line, sizeof line, lines)) {
            std::string_view text(line);
            if (!text.starts_with("listening on ")) continue;
            text.remove_prefix(13);
            while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
            host_port_ = text;
            break;
        }
        std::fclose(lines);
        if (host_port_.empty()) failure_ = "dbhost serve (" + program + ") ended before it listened";
    }
    ~ServeProcess() {
        // The guard matters: kill with -1, the value after a failed fork or pipe, would signal
        // every process it may reach.
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
        // With an error code the removal reports failure without throwing, which a destructor must
        // not do.
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }
    ServeProcess(const ServeProcess&) = delete;
    ServeProcess& operator=(const ServeProcess&) = delete;

    std::expected<std::string, std::string> host_port() const {
        if (!failure_.empty()) return std::unexpected(failure_);
        return host_port_;
    }

private:
    fs::path dir_;
    pid_t pid_ = -1;
    std::string host_port_;
    std::string failure_;
};

struct Engines {
    // Two threads: a test's coroutine and the connections' reads never wait on each other.
    asio::thread_pool pool{2};
    surreal::Credentials root{"root_" + common::storage::types::new_uuid_v4().substr(0, 8),
                              common::storage::types::new_uuid_v4()};
    std::mutex mutex;
    std::unique_ptr<ServeProcess> serve;
    std::optional<SurrealDbClient> connections[3];
    int databases = 0;

    // The order counts: connections close while the host still runs and before the join, which
    // waits for the pool's outstanding work; the host goes last.
    ~Engines() {
        for (auto& connection : connections)
            if (connection) connection->client().close();
        pool.join();
        serve.reset();
    }

    static Engines& instance() {
        static Engines engines;
        return engines;
    }
};

// The caller holds the mutex. It is not recursive, so fresh_database uses this and not address().
std::expected<std::string, std::string> address_locked(Engines& engines, Transport transport) {
    if (transport == Transport::Memory) return "memory";
    // A host that failed to start is kept as well, so later calls return the same failure without
    // another attempt.
    if (!engines.serve) engines.serve = std::make_unique<ServeProcess>(engines.root);
    auto host_port = engines.serve->host_port();
    if (!host_port) return host_port;
    return (transport == Transport::WebSocket ? "ws://" : "http://") + *host_port;
}

}  // namespace

const surreal::Credentials& root() { return Engines::instance().root; }

asio::any_io_executor executor() { return Engines::instance().pool.get_executor(); }

std::expected<std::string, std::string> address(Transport transport) {
    auto& engines = Engines::instance();
    std::lock_guard lock(engines.mutex);
    return address_locked(engines, transport);
}

std::expected<SurrealDbClient, std::string> fresh_database(Transport transport, bool migrated) {
    auto& engines = Engines::instance();
    std::lock_guard lock(engines.mutex);
    // Counted before anything can fail, so a name is not used twice. The third call in process
    // 4242 gives test_4242_3 and db_3.
    const int n = ++engines.databases;
    std::string ns = "test_" + std::to_string(::getpid()) + "_" + std::to_string(n);
    std::string db = "db_" + std::to_string(n);

    auto& connection = engines.connections[static_cast<int>(transport)];
    if (!connection) {
        auto where = address_locked(engines, transport);
        if (!where) return std::unexpected(where.error());
        auto opened = run(SurrealDbClient::connect(*where, engines.root.user, engines.root.pass, ns, db));
        if (!opened) return std::unexpected("connecting to " + *where + ": " + opened.error().debug());
        connection.emplace(std::move(*opened));
    } else {
        auto selected = run(connection->client().use(ns, db));
        if (!selected) return std::unexpected("selecting " + ns + "/" + db + ": " + selected.error().debug());
    }
    if (migrated) {
        auto applied = run(connection->apply_migrations());
        if (!applied) return std::unexpected("applying migrations: " + applied.error().debug());
    }
    return *connection;
}

// ASSERT_TRUE returns from this function only: after a failure db_ stays as it was and the caller
// runs on unless it checks.
void DatabaseTest::open(Transport transport) {
    auto db = fresh_database(transport, migrated());
    ASSERT_TRUE(db) << db.error();
    db_.emplace(std::move(*db));
}

// These become part of the test names, where GoogleTest allows only letters, digits and
// underscores.
std::string transport_name(const ::testing::TestParamInfo<Transport>& info) {
    switch (info.param) {
        case Transport::Memory: return "memory";
        case Transport::WebSocket: return "ws";
        case Transport::Http: return "http";
    }
    return "unknown";
}

}  // namespace testing::database
