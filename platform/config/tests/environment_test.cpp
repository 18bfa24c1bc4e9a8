/*
 * Checks how environment variables become a table of texts under known keys, and that a snapshot
 * of the real process can be taken. The layer itself is fed hand-written variables, so its rows do
 * not depend on the machine that runs them.
 */
#include <algorithm>
#include <array>

#include <gtest/gtest.h>

#include "dump.hpp"
#include "platform/config/environment.hpp"

namespace platform::config {
namespace {

using testing::dump;

constexpr std::array<std::string_view, 3> kKeys = {"http_port", "openai_api_key", "data_dir"};

struct EnvCase {
    const char* name;
    // Order matters: when HTTP_PORT and http_port are both present, the later one gives the value.
    Environment environment;
    const char* tree;
    const char* failure = nullptr;
};

// Bytes that are not UTF-8 cause a failure only in the value of a wanted key. The message then
// gives the key and leaves the value out, since it may be a secret.
TEST(EnvironmentLayer, reads_key_variables_in_any_case_and_ignores_the_rest) {
    const EnvCase cases[] = {
        {"any letter case", {{"HTTP_PORT", "1"}, {"Openai_Api_Key", "k"}, {"data_dir", "d"}},
         R"({http_port: "1", openai_api_key: "k", data_dir: "d"})"},
        {"values unchanged", {{"DATA_DIR", "  a,b  "}, {"HTTP_PORT", ""}}, R"({data_dir: "  a,b  ", http_port: ""})"},
        {"unknown names skipped", {{"PATH", "/bin"}, {"HTTP_PORT_X", "1"}, {"APP_HTTP_PORT", "2"}}, "{}"},
        {"a later spelling wins", {{"HTTP_PORT", "1"}, {"http_port", "2"}}, R"({http_port: "2"})"},
        {"Kelvin sign lower-cases to k", {{"OPENAI_API_\u212AEY", "k"}}, R"({openai_api_key: "k"})"},
        {"non-UTF-8 name skipped", {{"HTTP_PORT\xff", "1"}}, "{}"},
        {"non-UTF-8 value of another variable ignored", {{"OTHER", "\xff\xfe"}, {"HTTP_PORT", "1"}}, R"({http_port: "1"})"},
        {"non-UTF-8 value of a key fails without showing it", {{"OPENAI_API_KEY", "sk-\xff-secret"}}, nullptr,
         "env variable \"openai_api_key\" contains non-Unicode data"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = read_environment(c.environment, kKeys);
        if (c.tree != nullptr) {
            ASSERT_TRUE(result.has_value()) << result.error().display();
            EXPECT_EQ(dump(Value{*result, {}}), c.tree);
            // The dump does not show origins, so they are checked entry by entry.
            for (const auto& entry : *result) EXPECT_EQ(entry.value.origin, "the environment");
        } else {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error().display(), c.failure);
        }
    }
}

TEST(EnvironmentLayer, snapshot_of_the_process_holds_its_variables) {
    ::setenv("VELKA_CONFIG_TEST_PROBE", "x=y", 1);
    // Taken while the probe is set but read after its removal, so the snapshot must not depend on
    // the live environment. The value "x=y" contains a separator, so a name has to end at the
    // first '='.
    auto environment = process_environment();
    ::unsetenv("VELKA_CONFIG_TEST_PROBE");
    auto found = std::find_if(environment.begin(), environment.end(),
                              [](const auto& v) { return v.name == "VELKA_CONFIG_TEST_PROBE"; });
    ASSERT_NE(found, environment.end());
    EXPECT_EQ(found->value, "x=y");
}

}  // namespace
}  // namespace platform::config
