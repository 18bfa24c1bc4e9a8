// Leftovers of ended processes in a temporary folder: what is removed and what is kept.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <fstream>
#include <set>

#include "platform/temp/leftovers.hpp"

namespace platform::temp {
namespace {

namespace fs = std::filesystem;

// The pid of a process that has ended and been reaped.
pid_t ended_pid() {
    pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    int status = 0;
    ::waitpid(child, &status, 0);
    return child;
}

class Leftovers : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "leftovers-test-XXXXXX").native();
        dir_ = ::mkdtemp(pattern.data());
    }
    void TearDown() override { fs::remove_all(dir_); }
    void make_folder(const std::string& name) {
        fs::create_directories(dir_ / name / "Default");
        std::ofstream(dir_ / name / "Default" / "Preferences") << "{}";
    }
    void make_file(const std::string& name) { std::ofstream(dir_ / name) << "\xFF\xD8\xFF"; }
    std::set<std::string> names() const {
        std::set<std::string> out;
        for (const auto& entry : fs::directory_iterator(dir_)) out.insert(entry.path().filename());
        return out;
    }
    fs::path dir_;
};

TEST_F(Leftovers, entries_of_ended_processes_go_and_the_rest_stay) {
    const std::string dead = std::to_string(ended_pid());
    const std::string alive = std::to_string(::getpid());
    make_folder("velka-chromium-" + dead + "-a1B2c3");
    make_file("velka-screenshot-" + dead + "-d4E5f6");
    make_folder("velka-chromium-" + alive + "-g7H8i9");  // ours, in use
    make_file("velka-screenshot-" + alive + "-j0K1l2");
    make_folder("velka-chromium-a1B2c3");  // no maker named
    make_file("velka-screenshot-" + dead);  // not of the shape
    make_file(".tmp" + dead + "-m3N4o5");   // another prefix
    fs::create_symlink(dir_ / ("velka-chromium-" + alive + "-g7H8i9"), dir_ / ("velka-chromium-" + dead + "-link00"));

    const std::string_view prefixes[] = {"velka-chromium-", "velka-screenshot-"};
    EXPECT_EQ(remove_orphaned_temp_entries(dir_, prefixes), 2u);
    EXPECT_EQ(names(), (std::set<std::string>{"velka-chromium-" + alive + "-g7H8i9", "velka-screenshot-" + alive + "-j0K1l2",
                                              "velka-chromium-a1B2c3", "velka-screenshot-" + dead,
                                              ".tmp" + dead + "-m3N4o5", "velka-chromium-" + dead + "-link00"}));
    EXPECT_EQ(remove_orphaned_temp_entries(dir_, prefixes), 0u);
}

TEST_F(Leftovers, a_reused_pid_does_not_keep_an_older_entry) {
    // A container's first process has pid 1 after every restart: an entry older than the process
    // that now holds its pid is a leftover of an earlier run.
    const std::string name = "velka-chromium-" + std::to_string(::getpid()) + "-p6Q7r8";
    make_folder(name);
    utimbuf long_ago{1'000'000'000, 1'000'000'000};
    ASSERT_EQ(::utime((dir_ / name).c_str(), &long_ago), 0);
    const std::string_view prefixes[] = {"velka-chromium-"};
    EXPECT_EQ(remove_orphaned_temp_entries(dir_, prefixes), 1u);
    EXPECT_TRUE(names().empty());
}

}  // namespace
}  // namespace platform::temp
