// The engine options from the configuration and the environment: pool size, cache directory,
// download progress and maximum length, with their refusals.

#include "composite_retrieval/reranking/engine_options.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "platform/log/testing.hpp"
#include "reranking/environment.hpp"

namespace composite_retrieval::reranking {
namespace {

namespace fs = std::filesystem;
using common::utils::config::AppConfig;
using testing::ScopedEnvironment;

// Resolves engine options from a configuration and these environment variables, and checks which
// source wins: the configuration, then the variables in their order, then a default. Most tests
// walk a table; each row starts from a fresh configuration but shares the process environment, so
// it must set or clear the variables it depends on. Resolving also creates the cache directory,
// which is why the paths lie below a temporary root that is removed before and after each test.
const char* const kVariables[] = {"RERANKING_CACHE_DIR", "FASTEMBED_CACHE_DIR", "RERANKING_SHOW_DOWNLOAD_PROGRESS",
                                  "FASTEMBED_SHOW_DOWNLOAD_PROGRESS", "RERANKING_MAX_LENGTH"};

struct EngineOptionsTest : ::testing::Test {
    // The process id keeps test processes running at the same time out of each other's
    // directories.
    fs::path root = fs::temp_directory_path() / ("velka-engine-options-" + std::to_string(::getpid()));
    ScopedEnvironment environment;

    void SetUp() override {
        fs::remove_all(root);
        // A variable that the options read but this list lacks would let the caller's own
        // environment decide a result.
        for (const char* name : kVariables) environment.set(name, std::nullopt);
    }
    void TearDown() override { fs::remove_all(root); }

    // One engine is neither refused nor capped on any machine, and the data directory keeps the
    // default cache below the root. Cache directory, progress and length stay untouched, so the
    // variables can take effect.
    AppConfig config() const {
        AppConfig c;
        c.reranking_enabled = true;
        c.reranking_pool_size = 1;
        c.data_dir = (root / "data").string();
        return c;
    }
};

// An empty flag means that no value was read, which is different from false.
struct FlagCase {
    const char* value;
    std::optional<bool> flag;
};

TEST_F(EngineOptionsTest, env_bool_reads_the_four_true_words_and_nothing_else) {
    // Case and surrounding blanks are ignored, including the Unicode blanks U+3000 and U+00A0. An
    // empty variable is false, not unset, whereas the byte 0xff, which is not valid UTF-8, gives
    // no value at all.
    const FlagCase cases[] = {
        {"1", true}, {"true", true}, {" YES ", true}, {"On", true}, {"\u3000yes\u00a0", true},
        {"0", false}, {"off", false}, {"no", false}, {"", false}, {"enabled", false}, {"y", false},
        {"\xff", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        environment.set("RERANKING_SHOW_DOWNLOAD_PROGRESS", c.value);
        EXPECT_EQ(env_bool("RERANKING_SHOW_DOWNLOAD_PROGRESS"), c.flag);
    }
    environment.set("RERANKING_SHOW_DOWNLOAD_PROGRESS", std::nullopt);
    EXPECT_EQ(env_bool("RERANKING_SHOW_DOWNLOAD_PROGRESS"), std::nullopt);
}

TEST_F(EngineOptionsTest, the_pool_size_defaults_to_at_most_two_engines) {
    auto c = config();
    c.reranking_pool_size.reset();
    auto options = resolve_engine_options(c);
    ASSERT_TRUE(options) << options.error().debug();
    // hardware_concurrency may return 0 when the count is unknown; two engines are expected then
    // as well.
    EXPECT_EQ(options->pool_size, std::thread::hardware_concurrency() == 1 ? 1u : 2u);
}

TEST_F(EngineOptionsTest, a_pool_size_of_zero_is_refused_after_the_cache_directory_is_made) {
    auto c = config();
    c.reranking_pool_size = 0;
    auto options = resolve_engine_options(c);
    ASSERT_FALSE(options);
    EXPECT_EQ(options.error().display(), "Validation error: RERANKING_POOL_SIZE must be greater than zero");
    // The directory exists although the call failed, which pins the order: the cache directory is
    // made first, then the pool size is checked.
    EXPECT_TRUE(fs::is_directory(root / "data" / "fastembed" / "reranker"));
}

TEST_F(EngineOptionsTest, a_pool_size_above_the_processors_is_capped_with_a_warning) {
    const unsigned processors = std::thread::hardware_concurrency();
    // With an unknown processor count of 0 there would be no cap to compare with.
    ASSERT_GT(processors, 0u);
    platform::log::testing::CaptureSink sink("composite_retrieval::reranking=warn");
    auto c = config();
    // With 8 processors this asks for 13 and gets 8, and the warning names both numbers.
    c.reranking_pool_size = processors + 5;
    auto options = resolve_engine_options(c);
    ASSERT_TRUE(options);
    EXPECT_EQ(options->pool_size, processors);
    auto p = std::to_string(processors);
    EXPECT_TRUE(sink.contains(platform::log::Level::Warn, "composite_retrieval::reranking",
                              "RERANKING_POOL_SIZE " + std::to_string(processors + 5) + " is more than the " + p +
                                  " processors; using " + p));
}

// In the three settings no value means unset, and an empty string means set but empty; other
// values are directory names below the root.
struct CacheCase {
    const char* name;
    std::optional<std::string> configured, reranking_variable, fastembed_variable;
    std::string expected;  // below the test's root; "default" for data/fastembed/reranker
};

TEST_F(EngineOptionsTest, the_cache_directory_is_the_first_setting_that_applies_and_is_created) {
    // The last two rows reuse directories made by earlier rows, so resolving must also accept a
    // directory that already exists.
    const CacheCase cases[] = {
        {"the configuration first", "configured", "reranking", "fastembed", "configured"},
        {"then RERANKING_CACHE_DIR", std::nullopt, "reranking", "fastembed", "reranking"},
        {"then FASTEMBED_CACHE_DIR", std::nullopt, std::nullopt, "fastembed", "fastembed"},
        {"else below the data directory", std::nullopt, std::nullopt, std::nullopt, "default"},
        {"an empty configured directory counts as unset", "", "reranking", std::nullopt, "reranking"},
        {"an empty variable counts as unset", std::nullopt, "", "fastembed", "fastembed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto cfg = config();
        // An empty setting must stay empty: joined to the root it would become the root's own path
        // and no longer test the empty case.
        if (c.configured) cfg.fastembed_cache_dir = c.configured->empty() ? "" : (root / *c.configured).string();
        auto under_root = [&](const std::optional<std::string>& v) -> std::optional<std::string> {
            if (!v) return std::nullopt;
            return v->empty() ? "" : (root / *v).string();
        };
        environment.set("RERANKING_CACHE_DIR", under_root(c.reranking_variable));
        environment.set("FASTEMBED_CACHE_DIR", under_root(c.fastembed_variable));
        auto options = resolve_engine_options(cfg);
        ASSERT_TRUE(options) << options.error().debug();
        auto expected = c.expected == "default" ? root / "data" / "fastembed" / "reranker" : root / c.expected;
        EXPECT_EQ(options->cache_dir, expected);
        EXPECT_TRUE(fs::is_directory(expected));
    }
}

TEST_F(EngineOptionsTest, a_cache_directory_that_cannot_be_made_is_an_io_error) {
    fs::create_directories(root);
    { std::ofstream(root / "file") << "x"; }
    auto c = config();
    // A regular file stands where a parent directory is needed, so creation fails whatever
    // permissions the user running the test has.
    c.fastembed_cache_dir = (root / "file" / "cache").string();
    auto options = resolve_engine_options(c);
    ASSERT_FALSE(options);
    EXPECT_EQ(options.error().kind(), common::AppError::Kind::Io);
}

// The configured value is optional so that an explicit false can be told from no setting.
struct ProgressCase {
    const char* name;
    std::optional<bool> configured;
    std::optional<std::string> reranking_variable, fastembed_variable;
    bool expected;
};

TEST_F(EngineOptionsTest, download_progress_follows_the_first_setting_that_gives_a_value) {
    // Any readable word ends the search, not just a true one: "maybe" counts as false, and the
    // "yes" in the second variable is never consulted.
    const ProgressCase cases[] = {
        {"on by default", std::nullopt, std::nullopt, std::nullopt, true},
        {"the configuration first", false, "yes", "yes", false},
        {"YES with blanks turns it on", std::nullopt, " YES ", "off", true},
        {"another word turns it off and ends the search", std::nullopt, "maybe", "yes", false},
        {"off", std::nullopt, "off", std::nullopt, false},
        {"then FASTEMBED_SHOW_DOWNLOAD_PROGRESS", std::nullopt, std::nullopt, "0", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto cfg = config();
        cfg.fastembed_show_download_progress = c.configured;
        environment.set("RERANKING_SHOW_DOWNLOAD_PROGRESS", c.reranking_variable);
        environment.set("FASTEMBED_SHOW_DOWNLOAD_PROGRESS", c.fastembed_variable);
        auto options = resolve_engine_options(cfg);
        ASSERT_TRUE(options);
        EXPECT_EQ(options->show_download_progress, c.expected);
    }
}

// The length is expected together with the setting it came from, because a later refusal has to
// name the setting the user must change.
struct LengthCase {
    const char* name;
    std::optional<std::uint64_t> configured;
    std::optional<std::string> variable;
    std::size_t expected;
    const char* setting;  // the name a refusal of that length gives
};

// Which lengths the model can hold is for its tokenizer to say (cross_encoder_engine_test); here
// only which setting gave the length.
TEST_F(EngineOptionsTest, the_maximum_length_reads_a_plain_number_and_remembers_its_setting) {
    // Text that is not a plain number, or does not fit in 64 bits, counts as unset, so the length
    // returns to 512 and the setting to FASTEMBED_MAX_LENGTH. Numbers too small for a model, 4 and
    // even 0, pass through unchanged at this stage; a configured 0 is a value, not a missing one.
    const LengthCase cases[] = {
        {"512 by default", std::nullopt, std::nullopt, 512, "FASTEMBED_MAX_LENGTH"},
        {"the configuration first", 128, "256", 128, "FASTEMBED_MAX_LENGTH"},
        {"the variable", std::nullopt, "256", 256, "RERANKING_MAX_LENGTH"},
        {"with a plus sign", std::nullopt, "+256", 256, "RERANKING_MAX_LENGTH"},
        {"a leading blank is ignored", std::nullopt, " 256", 512, "FASTEMBED_MAX_LENGTH"},
        {"a trailing letter is ignored", std::nullopt, "256a", 512, "FASTEMBED_MAX_LENGTH"},
        {"an overflow is ignored", std::nullopt, "99999999999999999999999", 512, "FASTEMBED_MAX_LENGTH"},
        {"a small one from the variable", std::nullopt, "4", 4, "RERANKING_MAX_LENGTH"},
        {"zero from the configuration", 0, std::nullopt, 0, "FASTEMBED_MAX_LENGTH"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto cfg = config();
        cfg.fastembed_max_length = c.configured;
        // Clears the variable when the row has none, so that "256" from one row cannot reach the
        // next.
        environment.set("RERANKING_MAX_LENGTH", c.variable);
        auto options = resolve_engine_options(cfg);
        ASSERT_TRUE(options) << options.error().debug();
        EXPECT_EQ(options->max_length, c.expected);
        EXPECT_EQ(options->max_length_setting, c.setting);
    }
}

}  // namespace
}  // namespace composite_retrieval::reranking
