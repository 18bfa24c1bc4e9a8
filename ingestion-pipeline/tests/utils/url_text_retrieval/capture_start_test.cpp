// Start-up housekeeping of the capture: leftovers of killed processes and the sandbox warning.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "browser_leftovers.hpp"
#include "ingestion_pipeline/utils/url_text_retrieval.hpp"
#include "platform/log/testing.hpp"

namespace ingestion_pipeline::utils::url_text_retrieval {
namespace {

using platform::log::Level;
using platform::log::testing::CaptureSink;

constexpr std::string_view kSandboxWarning =
    "Running as root: Chromium captures web pages without its sandbox. Run the program as an unprivileged user to "
    "keep the sandbox.";

TEST(CaptureStart, leftovers_of_a_killed_process_are_removed_and_live_ones_kept) {
    testing::PrivateTempDir temp;
    // A process killed mid-capture: its profile folder and its screenshot stay behind.
    pid_t child = ::fork();
    if (child == 0) {
        ::pause();
        ::_exit(0);
    }
    const auto dead = std::to_string(child);
    std::filesystem::create_directories(temp.path() / ("velka-chromium-" + dead + "-Ab12Cd") / "Default");
    std::ofstream(temp.path() / ("velka-chromium-" + dead + "-Ab12Cd") / "Default" / "Cookies") << "x";
    std::ofstream(temp.path() / ("velka-screenshot-" + dead + "-Ef34Gh")) << "\xFF\xD8\xFF";
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    const auto live = std::to_string(::getpid());
    std::filesystem::create_directories(temp.path() / ("velka-chromium-" + live + "-Ij56Kl"));
    std::ofstream(temp.path() / ".tmpMn78Op") << "an upload";

    CaptureSink sink("info");
    prepare_captures(false);
    auto left = temp.leftovers();
    std::ranges::sort(left);
    EXPECT_EQ(left, (std::vector<std::string>{".tmpMn78Op", "velka-chromium-" + live + "-Ij56Kl"}));
    EXPECT_TRUE(sink.contains(Level::Info, kTarget,
                              "Removed 2 leftovers of ended web captures from " + temp.path().native()));
}

TEST(CaptureStart, running_as_root_warns_once_that_chromium_has_no_sandbox) {
    for (bool as_root : {true, false}) {
        testing::PrivateTempDir temp;
        CaptureSink sink("info");
        prepare_captures(as_root);
        int warnings = 0;
        for (const auto& event : sink.events()) warnings += event.level == Level::Warn;
        EXPECT_EQ(warnings, as_root ? 1 : 0);
        EXPECT_EQ(sink.contains(Level::Warn, kTarget, kSandboxWarning), as_root);
        EXPECT_TRUE(temp.leftovers().empty());
    }
}

}  // namespace
}  // namespace ingestion_pipeline::utils::url_text_retrieval
