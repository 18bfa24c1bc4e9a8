// Start-up housekeeping of the capture: leftovers of killed processes and the sandbox warning.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "browser_leftovers.hpp"
#include "ingestion_pipeline/utils/url_text_retrieval.hpp"
#include "platform/log/testing.hpp"
#include "testing/database.hpp"

// POSIX leaves this declaration to the program. Passing it on when spawning gives the child the
// private TMPDIR and the port variable.
extern char** environ;

namespace ingestion_pipeline::utils::url_text_retrieval {
namespace {

using platform::log::Level;
using platform::log::testing::CaptureSink;

// Matched as the whole message, so a change of wording in the program has to be repeated here.
constexpr std::string_view kSandboxWarning =
    "Running as root: Chromium captures web pages without its sandbox. Run the program as an unprivileged user to "
    "keep the sandbox.";

using namespace std::chrono_literals;

// Waits up to a minute for `done`.
template <class Done>
bool eventually(Done done) {
    // Measured on the steady clock, so a change of the system time cannot shorten or stretch the
    // wait.
    for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
        if (done()) return true;
        std::this_thread::sleep_for(50ms);
    }
    // One last look, for a condition that came true during the final sleep.
    return done();
}

// Run in a process of its own by the test below: a capture of a page that never answers, killed
// while it waits.
TEST(CaptureStart, DISABLED_a_capture_that_never_ends) {
    // Set by the parent test just before it spawns this one; started by hand without it, the test
    // fails here.
    const char* port = std::getenv("VELKA_SILENT_PORT");
    ASSERT_NE(port, nullptr);
    auto db = ::testing::database::fresh_database();
    ASSERT_TRUE(db);
    boost::asio::ip::tcp::endpoint silent(boost::asio::ip::address_v4::loopback(), static_cast<std::uint16_t>(std::atoi(port)));
    // Limits of a minute or more keep the capture from giving up by itself while the parent waits
    // to kill it.
    WebCapture capture({silent}, {std::chrono::milliseconds(60s), std::chrono::milliseconds(60s), std::chrono::milliseconds(120s)});
    common::utils::config::AppConfig config;
    ::testing::database::run(capture.fetch_url_content("http://127.0.0.1:" + std::string(port) + "/", *db, "user-1", config));
}

// Spawns this test program again to run the capture above, kills it once its browser has
// connected, and checks that the next start clears what it left. The temporary folder must exist
// before the spawn, because the child inherits TMPDIR.
TEST(CaptureStart, a_capture_killed_with_its_process_is_cleared_by_the_next_start) {
    testing::PrivateTempDir temp;
    // The port accepts connections and never answers them, so the capture waits on its load.
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays zero, so the kernel picks a free one, which getsockname reads back below.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), length), 0);
    ASSERT_EQ(::listen(listener, 16), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    ::setenv("VELKA_SILENT_PORT", std::to_string(ntohs(address.sin_port)).c_str(), 1);

    // The running binary itself, so the child has the same code without a separate helper program.
    std::string self = std::filesystem::read_symlink("/proc/self/exe");
    std::vector<std::string> args = {self, "--gtest_filter=CaptureStart.DISABLED_a_capture_that_never_ends",
                                     "--gtest_also_run_disabled_tests"};
    // Points into the strings of args, which must stay unchanged until the spawn; the closing null
    // ends the list.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Hides the child's standard output, so its test report does not mix with this one; standard
    // error still shows.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t child = 0;
    ASSERT_EQ(::posix_spawn(&child, self.c_str(), &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::unsetenv("VELKA_SILENT_PORT");

    // Killed once its browser has asked for the page.
    pollfd asked{listener, POLLIN, 0};
    // A listening socket becomes readable when a connection waits to be accepted. It is never
    // accepted, so the page gets no answer.
    bool waiting = eventually([&] { return ::poll(&asked, 1, 0) == 1; });
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(listener);
    // Checked after the child is killed and reaped and the socket closed, so a failure here leaves
    // none of them behind.
    ASSERT_TRUE(waiting);
    // The browser's processes are separate from the killed one and may end a little later; until
    // then they could still write to the profile.
    ASSERT_TRUE(eventually([&] { return temp.processes_naming_it() == 0; }));
    auto left = temp.leftovers();
    ASSERT_EQ(left.size(), 1u);
    // The folder name carries the pid of the process that made it, which ties a leftover to its
    // owner.
    EXPECT_TRUE(left[0].starts_with("velka-chromium-" + std::to_string(child) + "-")) << left[0];

    prepare_captures(false);
    EXPECT_EQ(temp.leftovers(), std::vector<std::string>{});
}

// Builds the leftovers by hand, without a browser, to check which entries are removed and which
// stay.
TEST(CaptureStart, leftovers_of_a_killed_process_are_removed_and_live_ones_kept) {
    testing::PrivateTempDir temp;
    // A process killed mid-capture: its profile folder and its screenshot stay behind.
    pid_t child = ::fork();
    // The child just waits for its kill. Leaving through _exit would skip the destructors and exit
    // handlers copied from the parent.
    if (child == 0) {
        ::pause();
        ::_exit(0);
    }
    const auto dead = std::to_string(child);
    // The nested folder and file mean that removing the profile has to be recursive.
    std::filesystem::create_directories(temp.path() / ("velka-chromium-" + dead + "-Ab12Cd") / "Default");
    std::ofstream(temp.path() / ("velka-chromium-" + dead + "-Ab12Cd") / "Default" / "Cookies") << "x";
    std::ofstream(temp.path() / ("velka-screenshot-" + dead + "-Ef34Gh")) << "\xFF\xD8\xFF";
    ::kill(child, SIGKILL);
    // Reaping frees the pid; until then the killed child would remain as a zombie and its pid
    // would still exist.
    int status = 0;
    ::waitpid(child, &status, 0);
    // This test's own pid, so the owner is certainly running.
    const auto live = std::to_string(::getpid());
    std::filesystem::create_directories(temp.path() / ("velka-chromium-" + live + "-Ij56Kl"));
    // Lacks the name pattern of a capture and must be left alone.
    std::ofstream(temp.path() / ".tmpMn78Op") << "an upload";

    CaptureSink sink("info");
    prepare_captures(false);
    auto left = temp.leftovers();
    // Directory order is unspecified, so the names are sorted before comparing.
    std::ranges::sort(left);
    EXPECT_EQ(left, (std::vector<std::string>{".tmpMn78Op", "velka-chromium-" + live + "-Ij56Kl"}));
    // The count is 2, the profile folder and the screenshot; files inside the folder are not
    // counted separately.
    EXPECT_TRUE(sink.contains(Level::Info, kTarget,
                              "Removed 2 leftovers of ended web captures from " + temp.path().native()));
}

TEST(CaptureStart, running_as_root_warns_once_that_chromium_has_no_sandbox) {
    // Whether the program is root is passed in, so both cases run under any user.
    for (bool as_root : {true, false}) {
        testing::PrivateTempDir temp;
        CaptureSink sink("info");
        prepare_captures(as_root);
        int warnings = 0;
        // Counts every warning, so a repeated or unrelated one fails too.
        for (const auto& event : sink.events()) warnings += event.level == Level::Warn;
        EXPECT_EQ(warnings, as_root ? 1 : 0);
        EXPECT_EQ(sink.contains(Level::Warn, kTarget, kSandboxWarning), as_root);
        EXPECT_TRUE(temp.leftovers().empty());
    }
}

}  // namespace
}  // namespace ingestion_pipeline::utils::url_text_retrieval
