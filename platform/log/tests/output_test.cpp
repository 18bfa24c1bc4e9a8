// The subscriber as installed from the environment: filter, colour, notes, whole lines on stderr.

#include <cstdlib>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/log/log.hpp"
#include "platform/log/testing.hpp"

namespace platform::log {
namespace {

// A null value removes the variable, which lets a case tell "unset" from "set but empty". The
// final argument 1 overwrites whatever an earlier case left behind.
void set_env(const char* name, const char* value) {
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
}

// The tests here change the environment and the installed subscriber, which belong to the whole
// process. The clean-up sits in TearDown because that also runs after a failed assertion has left
// the test early.
class Output : public ::testing::Test {
protected:
    void TearDown() override {
        ::unsetenv("VELKA_LOG");
        ::unsetenv("NO_COLOR");
        // Clearing the variables does not undo a subscriber already installed from them, so the
        // plain one is installed explicitly.
        install("", false);
    }
};

TEST_F(Output, colour_follows_no_color) {
    struct Case {
        const char* no_color;
        bool colour;
    };
    // An empty value leaves colour on, and so does one that is not valid UTF-8, like the bytes FF
    // FE. Other text turns it off whatever it says, so "yes please" works as well as "1".
    const Case cases[] = {{nullptr, true}, {"", true}, {"1", false}, {"yes please", false}, {"\xff\xfe", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.no_color ? c.no_color : "(unset)");
        set_env("NO_COLOR", c.no_color);
        // The environment is read during this call, so the variable must be set beforehand and the
        // call repeated for each case.
        init_from_env();
        ::testing::internal::CaptureStderr();
        error("main", "boom");
        auto written = ::testing::internal::GetCapturedStderr();
        // Captured stderr is not a terminal, yet colour is still expected when NO_COLOR permits
        // it, so the choice must not depend on a terminal check.
        EXPECT_EQ(written.find("\x1b[") != std::string::npos, c.colour) << written;
    }
}

TEST_F(Output, writes_only_errors_when_the_filter_is_unset_or_empty) {
    // The cast gives the list one element type, as a bare nullptr beside string literals would not
    // compile. The value " , " holds separators and blanks but no directive, and must act like an
    // unset variable.
    for (const char* value : {static_cast<const char*>(nullptr), "", " , "}) {
        SCOPED_TRACE(value ? value : "(unset)");
        set_env("VELKA_LOG", value);
        // Without colour there are no escape sequences between level, target and message, so the
        // text can be searched for in one piece.
        set_env("NO_COLOR", "1");
        init_from_env();
        ::testing::internal::CaptureStderr();
        info("main", "Starting server listening on 0.0.0.0:3000");
        warn("main", "careful");
        error("main", "boom");
        auto written = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(written.find("Starting server"), std::string::npos);
        EXPECT_EQ(written.find("careful"), std::string::npos);
        EXPECT_NE(written.find("ERROR main: boom\n"), std::string::npos) << written;
    }
}

TEST_F(Output, notes_each_bad_directive_and_falls_back_to_errors) {
    set_env("VELKA_LOG", "loud,main=shout");
    set_env("NO_COLOR", "1");
    ::testing::internal::CaptureStderr();
    // The notes are written while the filter is being read, so the capture has to begin before
    // this call.
    init_from_env();
    info("main", "hidden");
    error("main", "shown");
    auto written = ::testing::internal::GetCapturedStderr();
    std::istringstream lines(written);
    std::string line;
    std::vector<std::string> all;
    while (std::getline(lines, line)) all.push_back(line);
    // Two notes and one error make three lines. The info event adds none, because a filter with no
    // usable directive lets only errors through.
    ASSERT_EQ(all.size(), 3u) << written;
    // Only the start is compared, which leaves the reason after the colon free to change.
    EXPECT_TRUE(all[0].starts_with("ignoring log directive \"loud\": ")) << all[0];
    EXPECT_TRUE(all[1].starts_with("ignoring log directive \"main=shout\": ")) << all[1];
    EXPECT_TRUE(all[2].ends_with("ERROR main: shown")) << all[2];
}

TEST_F(Output, info_directive_lets_info_through_once) {
    // A level without a target also covers "main", though the directive does not name it.
    set_env("VELKA_LOG", "info");
    set_env("NO_COLOR", "1");
    init_from_env();
    ::testing::internal::CaptureStderr();
    info("main", "Starting server listening on 0.0.0.0:3000");
    debug("main", "hidden");
    auto written = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(written.ends_with(" INFO main: Starting server listening on 0.0.0.0:3000\n")) << written;
    EXPECT_EQ(written.find("hidden"), std::string::npos);
}

TEST_F(Output, lines_from_many_threads_stay_whole) {
    install("info", false);
    ::testing::internal::CaptureStderr();
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // The loop variable is captured by value, since the loop goes on changing it while the
        // threads run.
        threads.emplace_back([t] {
            // The padding makes each line more than 200 characters long, so that lines mixed
            // together by concurrent writes would be more likely to show.
            for (int i = 0; i < 200; ++i) info("main", "tick", {{"thread", t}, {"i", i}, {"pad", std::string(200, 'x')}});
        });
    }
    // The threads must have finished before the capture is read, or their last lines would be
    // missing from it.
    for (auto& thread : threads) thread.join();
    auto written = ::testing::internal::GetCapturedStderr();
    std::istringstream lines(written);
    std::string line;
    // The two blanks after "Z" are the separator and the padding of the four-letter INFO. One
    // digit is enough for the thread, which runs from 0 to 7, and the pad must be exactly 200
    // characters.
    std::regex shape(R"(\S+Z  INFO main: tick thread=\d i=\d+ pad="x{200}")");
    int count = 0;
    while (std::getline(lines, line)) {
        ++count;
        ASSERT_TRUE(std::regex_match(line, shape)) << line;
    }
    // The pattern finds torn lines but not lost ones; the total of 1600 finds those.
    EXPECT_EQ(count, 8 * 200);
}

TEST_F(Output, enabled_answers_for_the_installed_filter) {
    // The directive reaches targets below its own, such as common::storage::db, but not the
    // sibling common::utils. Once a valid directive is given, a target it does not cover is silent
    // even for errors, unlike under an empty filter.
    install("common::storage=debug", false);
    EXPECT_TRUE(enabled(Level::Debug, "common::storage::db"));
    EXPECT_FALSE(enabled(Level::Debug, "common::utils"));
    EXPECT_FALSE(enabled(Level::Error, "main"));
}

}  // namespace
}  // namespace platform::log
