/*
 * Runs `dbhost serve` as a child process, learns its address from the line it prints, and ends it
 * with SIGTERM; it also makes short-lived certificates with the openssl program. The constructor
 * asks for port 0, so the system picks a free one. The first start that reports an address fixes
 * host_port_, and start_again binds to that same address after stop. The data folder lasts from
 * constructor to destructor, so a restart finds it as the last run left it.
 */
#include "dbhost_serve.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace platform::surreal::testing {

const std::string& dbhost_program() {
    // Read once, on the first call, so a later change of VELKA_DBHOST has no effect here. An empty
    // variable counts as unset.
    static const std::string program = [] {
        const char* env = std::getenv("VELKA_DBHOST");
        return std::string(env && *env ? env : VELKA_DBHOST_DEFAULT);
    }();
    return program;
}

bool have_dbhost() { return ::access(dbhost_program().c_str(), X_OK) == 0; }

Serve::Serve(std::vector<std::string> extra, std::string name) : extra_(std::move(extra)) {
    dir_ = std::filesystem::temp_directory_path() / (name + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    start("127.0.0.1:0");
}

Serve::~Serve() {
    stop();
    std::filesystem::remove_all(dir_);
}

bool Serve::start(const std::string& bind) {
    std::vector<std::string> args{dbhost_program(), "serve", "--bind", bind, "--path", dir_.string()};
    args.insert(args.end(), extra_.begin(), extra_.end());
    std::vector<char*> argv;
    // These pointers lead into args, which must not change before execv.
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    int out[2];
    if (::pipe(out) != 0) return false;
    pid_ = ::fork();
    if (pid_ == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::close(out[0]);
        ::setenv("SURREALDB_USERNAME", kEngineRoot.user.c_str(), 1);
        ::setenv("SURREALDB_PASSWORD", kEngineRoot.pass.c_str(), 1);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    FILE* lines = ::fdopen(out[0], "r");
    char line[256];
    std::string listening;
    // Blocks until the address is printed. The parent's write end is closed above, so a child that
    // exits early gives end of file here instead of a hang.
    while (std::fgets(line, sizeof line, lines)) {
        std::string_view text(line);
        if (text.starts_with("listening on ")) {
            text.remove_prefix(13);
            while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
            listening = text;
            break;
        }
    }
    std::fclose(lines);
    if (host_port_.empty()) host_port_ = listening;
    return !listening.empty() && listening == host_port_;
}

void Serve::stop() {
    // Lets the destructor follow an explicit stop. It also keeps -1 away from kill, where it would
    // mean every process that may be signalled.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

bool Serve::start_again() {
    if (host_port_.empty()) return false;
    stop();
    return start(host_port_);
}

bool make_test_authority(const std::filesystem::path& dir) {
    const std::string d = dir.string();
    const std::string quiet = " >/dev/null 2>&1";
    std::ofstream(dir / "san.ext") << "subjectAltName=IP:127.0.0.1,DNS:localhost\n";
    return std::system(("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=velka-test-ca -keyout '" + d +
                        "/ca.key' -out '" + d + "/ca.pem'" + quiet).c_str()) == 0 &&
           std::system(("openssl req -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -keyout '" + d + "/server.key' -out '" +
                        d + "/server.csr'" + quiet).c_str()) == 0 &&
           std::system(("openssl x509 -req -in '" + d + "/server.csr' -CA '" + d + "/ca.pem' -CAkey '" + d +
                        "/ca.key' -CAcreateserial -days 1 -extfile '" + d + "/san.ext' -out '" + d + "/server.pem'" +
                        quiet).c_str()) == 0;
}

}  // namespace platform::surreal::testing
