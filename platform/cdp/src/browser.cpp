/*
 * Starts a browser as a child process, talks to it over one end of a socketpair, and takes the
 * process and its profile folder down again. Launching makes the folder, spawns the process as
 * leader of its own group, and hands both to a Browser object before the first command is sent.
 * From then on cleanup hangs on that object: a failed start, an explicit close and destruction all
 * go through the same close. Closing runs in a fixed order: ask over the pipe, shut the pipe, end
 * the group, remove the folder.
 */
#include "platform/cdp/browser.hpp"
#include "platform/temp/leftovers.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

extern char** environ;

namespace platform::cdp {
namespace {

using namespace std::chrono_literals;

constexpr auto kPoliteCloseTimeout = 2s;
constexpr auto kExitWait = 3s;

// mkdtemp replaces the XXXXXX inside `pattern` itself, so the string has to be writable, and
// afterwards it holds the real path. Without a usable temporary directory the folder goes under
// /tmp.
std::expected<std::filesystem::path, Error> make_user_data_dir() {
    std::error_code ec;
    auto base = std::filesystem::temp_directory_path(ec);
    if (ec) base = "/tmp";
    std::string pattern = (base / (platform::temp::owned_temp_prefix(kProfilePrefix) + "XXXXXX")).native();
    if (::mkdtemp(pattern.data()) == nullptr)
        return std::unexpected(
            Error{Error::Kind::Launch, fmt::format("Unable to create a browser profile folder: {}", std::strerror(errno))});
    return std::filesystem::path(pattern);
}

// Polls without blocking: waitpid gives 0 while the child runs. ECHILD means there is no such
// child left to wait for, which counts as gone, or end_process would poll on for nothing.
bool reaped(pid_t pid) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    return r == pid || (r < 0 && errno == ECHILD);
}

// Whether a process of the group still runs; /proc/<pid>/stat holds "pid (comm) state ppid pgrp".
bool group_has_live_members(pid_t group) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const auto name = entry.path().filename().native();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(entry.path() / "stat");
        std::stringstream read;
        read << in.rdbuf();
        const std::string stat = read.str();
        // The command name may itself hold spaces and parentheses, so parsing starts after the
        // last ')'. From "41 (a) b) S 1 40" the rest is " S 1 40": state S, parent 1, group 40. A
        // process that vanished since the listing reads as empty text and is skipped.
        auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 1));
        char state = 0;
        long parent = 0, pgrp = 0;
        if (!(rest >> state >> parent >> pgrp)) continue;
        if (pgrp == group && state != 'Z' && state != 'X') return true;
    }
    return false;
}

// Ends the process group: the browser first, then anything of its group that is left.
void end_process(pid_t pid, std::chrono::milliseconds grace) {
    auto until = Clock::now() + grace;
    // With a grace of 0 a child still running is killed on the first pass; otherwise it is polled
    // every 10 ms until the grace is over.
    while (!reaped(pid)) {
        if (Clock::now() >= until) {
            ::kill(-pid, SIGKILL);
            ::kill(pid, SIGKILL);
            int status = 0;
            // SIGKILL cannot be caught, so this wait may block; it is repeated only when a signal
            // interrupts it.
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            break;
        }
        std::this_thread::sleep_for(10ms);
    }
    // A killed helper lingers for a moment under load; wait until only zombies are left of the
    // group (nobody may reap those here), so nothing of the browser outlives its close.
    auto group_until = Clock::now() + 2s;
    while (group_has_live_members(pid) && Clock::now() < group_until) {
        ::kill(-pid, SIGKILL);
        std::this_thread::sleep_for(5ms);
    }
}

}  // namespace

std::vector<std::string> launch_arguments(const LaunchOptions& options, const std::filesystem::path& user_data_dir,
                                          bool as_root) {
    std::vector<std::string> args = {
        "--headless",
        "--remote-debugging-pipe",
        "--user-data-dir=" + user_data_dir.native(),
        "--disable-gpu",
        "--no-first-run",
        "--disable-background-networking",
        "--disable-component-update",
        "--disable-sync",
        "--disable-quic",
        "--disable-dev-shm-usage",
        "--no-default-browser-check",
        "--hide-scrollbars",
        "--mute-audio",
        fmt::format("--window-size={},{}", options.window_width, options.window_height),
    };
    // Chromium's sandbox refuses to run as root; anyone else keeps it.
    if (as_root) args.emplace_back("--no-sandbox");
    if (options.proxy_server) {
        args.push_back("--proxy-server=" + *options.proxy_server);
        // Without this Chromium sends loopback names straight past the proxy.
        args.emplace_back("--proxy-bypass-list=<-loopback>");
        args.emplace_back("--force-webrtc-ip-handling-policy=disable_non_proxied_udp");
    }
    args.emplace_back("about:blank");
    return args;
}

std::expected<Browser, Error> Browser::launch(const LaunchOptions& options) {
    auto dir = make_user_data_dir();
    if (!dir) return std::unexpected(dir.error());
    // We keep pair[0] and the child gets pair[1]. Close-on-exec keeps the original descriptors out
    // of the browser, while the duplicates at 3 and 4 stay open. Our copy of pair[1] must be
    // closed after the spawn, or pair[0] would not see end of stream when the browser dies.
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        std::filesystem::remove_all(*dir);
        return std::unexpected(
            Error{Error::Kind::Launch, fmt::format("Unable to create the browser pipe: {}", std::strerror(errno))});
    }
    auto args = launch_arguments(options, *dir, ::geteuid() == 0);
    // argv only points into `executable` and `args`, so neither may change or go away before the
    // spawn.
    std::vector<char*> argv;
    std::string executable = options.executable.native();
    argv.push_back(executable.data());
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // The browser reads commands from descriptor 3 and writes answers to 4.
    posix_spawn_file_actions_adddup2(&actions, pair[1], 3);
    posix_spawn_file_actions_adddup2(&actions, pair[1], 4);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // Its own process group, so its helpers can be ended with it.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    // Group 0 means a new group whose id is the child's own pid; that is why end_process can
    // signal -pid.
    posix_spawnattr_setpgroup(&attributes, 0);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    // Blocked and ignored signals are inherited across exec, so both are reset, or the caller's
    // settings would carry over into the browser.
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    pid_t pid = 0;
    int spawned = ::posix_spawn(&pid, executable.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(pair[1]);
    // posix_spawn returns its error number instead of setting errno.
    if (spawned != 0) {
        ::close(pair[0]);
        std::filesystem::remove_all(*dir);
        return std::unexpected(Error{Error::Kind::Launch, fmt::format("Unable to start {}: {}", executable,
                                                                      std::strerror(spawned))});
    }
    // The Browser now owns the socket, the process and the folder, so the returns below clean up
    // nothing by hand.
    Browser browser{Connection{pair[0]}, options.command_timeout, pid, std::move(*dir)};
    if (auto version = browser.call("Browser.getVersion", Json::object(), options.startup_timeout); !version) {
        auto failure = version.error();
        failure.kind = Error::Kind::Launch;
        failure.message = "The browser did not come up: " + failure.message;
        return std::unexpected(std::move(failure));  // the destructor ends the process
    }
    return browser;
}

Browser Browser::attach(int fd, std::chrono::milliseconds command_timeout) {
    return Browser(Connection(fd), command_timeout, std::nullopt, {});
}

// The source is left marked closed, without pid or folder, so its destructor cannot end the
// process that now belongs to the new object.
Browser::Browser(Browser&& other) noexcept
    : connection_(std::move(other.connection_)),
      command_timeout_(other.command_timeout_),
      pid_(std::exchange(other.pid_, std::nullopt)),
      user_data_dir_(std::exchange(other.user_data_dir_, {})),
      closed_(std::exchange(other.closed_, true)) {}

Browser::~Browser() { close(); }

void Browser::close() {
    if (closed_) return;
    // Set before the work, so the destructor does nothing after an explicit close.
    closed_ = true;
    if (pid_) {
        // A polite close lets the browser end its helpers; a dead or stuck one is killed below.
        auto polite = connection_.call("Browser.close", Json::object(), {}, kPoliteCloseTimeout);
        connection_.shut_down();
        // Only a browser that answered gets the 3 s to exit. One that stays silent uses up the 2 s
        // of the call and is then killed without further delay.
        end_process(*pid_, polite ? std::chrono::milliseconds(kExitWait) : 0ms);
        pid_.reset();
    } else {
        connection_.shut_down();
    }
    // Removed only after the group has been ended, since a running helper could still write here.
    // An attached browser has an empty path and loses nothing; the error code keeps a failed
    // removal from throwing out of the destructor.
    if (!user_data_dir_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(user_data_dir_, ec);
    }
}

std::expected<Json, Error> Browser::call(std::string_view method, Json params,
                                         std::optional<std::chrono::milliseconds> timeout) {
    return connection_.call(method, std::move(params), {}, timeout.value_or(command_timeout_));
}

std::expected<Tab, Error> Browser::new_tab() {
    auto created = call("Target.createTarget", {{"url", "about:blank"}});
    if (!created) return std::unexpected(created.error());
    std::string target = created->value("targetId", "");
    auto attached = call("Target.attachToTarget", {{"targetId", target}, {"flatten", true}});
    if (!attached) return std::unexpected(attached.error());
    // The tab keeps a pointer to this Browser, which must therefore outlive it and not be moved
    // meanwhile.
    return Tab(*this, std::move(target), attached->value("sessionId", ""));
}

}  // namespace platform::cdp
