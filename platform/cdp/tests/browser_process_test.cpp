// The real Chromium: started, driven, closed; nothing of it survives, also after a crash.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/types.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/cdp/browser.hpp"
#include "platform/cdp/readability.hpp"
#include "platform/temp/leftovers.hpp"

namespace platform::cdp {
namespace {

using namespace std::chrono_literals;

// Processes whose command line names the folder (a zombie's command line is empty).
int processes_naming(const std::filesystem::path& folder) {
    // The arguments in cmdline are separated by NUL bytes, so the file is read as binary and
    // searched as a whole. Entries of /proc without a readable cmdline give an empty text and are
    // not counted.
    int found = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::ifstream in(entry.path() / "cmdline", std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        if (text.str().find(folder.native()) != std::string::npos) ++found;
    }
    return found;
}

LaunchOptions quick() {
    LaunchOptions options;
    options.command_timeout = 10s;
    return options;
}

// The inner block ends the browser's life before the last two checks, so they look at what its
// destruction leaves behind. The profile path is declared outside to outlive it.
TEST(ChromiumProcess, reads_a_page_and_leaves_no_process_or_profile_behind) {
    std::filesystem::path profile;
    {
        auto browser = Browser::launch(quick());
        ASSERT_TRUE(browser) << browser.error().message;
        profile = browser->user_data_dir();
        EXPECT_TRUE(std::filesystem::exists(profile));
        // Shows that the search does find the running browser; without this, the zero expected at
        // the end would prove little.
        EXPECT_GT(processes_naming(profile), 0);
        auto tab = browser->new_tab();
        ASSERT_TRUE(tab) << tab.error().message;
        // Without this the browser sends no load event and navigate would run into its timeout.
        ASSERT_TRUE(tab->call("Page.enable"));
        auto loaded = tab->navigate(
            "data:text/html,<title>T</title><main><h1>Heading</h1><p>Some text of the page.</p>"
            "<script>document.title='changed'</script></main>",
            10s);
        ASSERT_TRUE(loaded) << loaded.error().message;
        auto html = page_html(*tab);
        ASSERT_TRUE(html) << html.error().message;
        EXPECT_NE(html->find("<h1>Heading</h1>"), std::string::npos);
        auto shot = tab->capture_screenshot({{"format", "jpeg"}, {"fromSurface", true}});
        ASSERT_TRUE(shot) << shot.error().message;
        // JPEG data starts with these three bytes.
        EXPECT_EQ(shot->substr(0, 3), "\xFF\xD8\xFF");
    }
    EXPECT_FALSE(std::filesystem::exists(profile));
    EXPECT_EQ(processes_naming(profile), 0);
}

// After SIGKILL the failure may show when writing the command or when reading the answer; both are
// reported as Closed.
TEST(ChromiumProcess, a_crashed_browser_fails_its_commands_and_is_still_cleaned_up) {
    std::filesystem::path profile;
    {
        auto browser = Browser::launch(quick());
        ASSERT_TRUE(browser) << browser.error().message;
        profile = browser->user_data_dir();
        ::kill(*browser->pid(), SIGKILL);
        auto tab = browser->new_tab();
        ASSERT_FALSE(tab);
        EXPECT_EQ(tab.error().kind, Error::Kind::Closed);
    }
    EXPECT_FALSE(std::filesystem::exists(profile));
    EXPECT_EQ(processes_naming(profile), 0);
}

// A stopped process keeps its end of the connection open, so the command sees silence and not a
// hang-up: Timeout, not Closed. The 300 ms replace the 10 s of quick(). A stopped process does not
// react to a polite request either, so the cleanup has to work without its help.
TEST(ChromiumProcess, a_hung_browser_times_out_and_is_killed_on_close) {
    std::filesystem::path profile;
    {
        auto browser = Browser::launch(quick());
        ASSERT_TRUE(browser) << browser.error().message;
        profile = browser->user_data_dir();
        ::kill(*browser->pid(), SIGSTOP);
        auto answer = browser->call("Browser.getVersion", Json::object(), 300ms);
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error().kind, Error::Kind::Timeout);
    }
    EXPECT_FALSE(std::filesystem::exists(profile));
    EXPECT_EQ(processes_naming(profile), 0);
}

TEST(ChromiumProcess, a_missing_executable_is_a_launch_failure_without_a_profile_left) {
    // A private temp folder: the shared one changes under tests running beside this one.
    char pattern[] = "/tmp/velka-launch-XXXXXX";
    // mkdtemp writes the final name over the X characters, so the pattern must be a writable
    // array.
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::filesystem::path folder = pattern;
    const char* saved = std::getenv("TMPDIR");
    // Copied before setenv, which may invalidate the pointer that getenv returned.
    const std::string previous = saved ? saved : "";
    ::setenv("TMPDIR", folder.c_str(), 1);

    LaunchOptions options = quick();
    options.executable = "/nonexistent/chromium";
    auto browser = Browser::launch(options);
    // Looked at before the folder is removed, and asserted only at the end: a failing ASSERT
    // leaves the test at once, which would skip restoring TMPDIR and deleting the folder.
    const bool left_empty = std::filesystem::is_empty(folder);

    if (saved) ::setenv("TMPDIR", previous.c_str(), 1);
    else ::unsetenv("TMPDIR");
    std::filesystem::remove_all(folder);

    ASSERT_FALSE(browser);
    EXPECT_EQ(browser.error().kind, Error::Kind::Launch);
    EXPECT_TRUE(left_empty);
}

// The profile folder's name must be the prefix for this owner followed by six more characters, the
// length of a mkdtemp suffix.
TEST(ChromiumProcess, a_browser_profile_names_its_process) {
    std::string pattern = (std::filesystem::temp_directory_path() / "profile-name-test-XXXXXX").native();
    const std::filesystem::path dir = ::mkdtemp(pattern.data());
    const char* before = std::getenv("TMPDIR");
    const std::string previous = before ? before : "";
    ::setenv("TMPDIR", dir.c_str(), 1);
    auto browser = Browser::launch({});
    // TMPDIR is put back right after the launch and before the first ASSERT, so a failure cannot
    // leave it changed for other tests.
    if (before) ::setenv("TMPDIR", previous.c_str(), 1);
    else ::unsetenv("TMPDIR");
    ASSERT_TRUE(browser) << browser.error().message;
    const auto name = browser->user_data_dir().filename().native();
    const auto owned = platform::temp::owned_temp_prefix(kProfilePrefix);
    EXPECT_TRUE(name.starts_with(owned)) << name;
    EXPECT_EQ(name.size(), owned.size() + 6) << name;
    // Closed explicitly so that the browser is done with its profile before the folder around it
    // is removed.
    browser->close();
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace platform::cdp
