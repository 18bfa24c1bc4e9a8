/*
 * Checks how get_config builds an AppConfig from a configuration file in a directory and a list of
 * environment variables. Most tests are tables of cases handed to the fixture's run, which empties
 * a scratch directory, writes the case's files, calls get_config, and then passes the result to
 * the case's check or compares the error text word for word. The variables are passed in as
 * values, so no case has to change the environment of the process. Cases start from a complete
 * environment and change what they are about, which keeps an unrelated missing key from being
 * reported first.
 */
#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "common/utils/config.hpp"

namespace common::utils::config {
namespace {

namespace fs = std::filesystem;
using platform::config::Environment;

// Everything required, from the environment; each case adds to it or takes from it.
Environment complete_environment() {
    // Leaving out any of these keys, with no file to supply it, makes get_config fail with a
    // missing field. Values here are the ones the tests expect when a case doesn't override them.
    return {
        {"OPENAI_API_KEY", "sk-test"},     {"SURREALDB_ADDRESS", "ws://localhost:8000"},
        {"SURREALDB_USERNAME", "root"},    {"SURREALDB_PASSWORD", "hunter2"},
        {"SURREALDB_NAMESPACE", "velka"},  {"SURREALDB_DATABASE", "main"},
        {"HTTP_PORT", "8080"},
    };
}

// Works on a copy, and a name that isn't there changes nothing. The comparison is exact, although
// get_config accepts variable names in any letter case: to replace HTTP_PORT by Http_Port a case
// has to remove the first one itself.
Environment without(Environment env, std::string_view name) {
    std::erase_if(env, [&](const auto& v) { return v.name == name; });
    return env;
}

// The old entry goes first, so the list doesn't hold two values under one name and the result
// doesn't depend on which of them would win.
Environment with(Environment env, std::string name, std::string value) {
    env = without(std::move(env), name);
    env.push_back({std::move(name), std::move(value)});
    return env;
}

// The name is relative to the scratch directory. The text is only a view, which is fine for the
// string literals used here but not for a temporary string.
struct File {
    const char* name;
    std::string_view text;
};

struct ConfigCase {
    const char* name;
    Environment environment;
    std::vector<File> files;
    std::function<void(const AppConfig&)> check;  // null when a failure is expected
    // The complete error text. It must be set whenever check is null, as run then compares it with
    // the error.
    const char* failure = nullptr;
};

class GetConfig : public ::testing::Test {
protected:
    void SetUp() override {
        // Each test has a directory named after itself, so tests of this fixture running side by
        // side don't delete each other's files.
        dir_ = fs::current_path() / "get_config_tmp" / ::testing::UnitTest::GetInstance()->current_test_info()->name();
        // Clears what an interrupted earlier run may have left; a directory that doesn't exist is
        // no error.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Called before each case. Without it a config.toml from one case would still be there for the
    // next.
    void reset_dir() {
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void write(const fs::path& name, std::string_view text) {
        // Lets a name contain directories, as in "bin/lib/...".
        fs::create_directories((dir_ / name).parent_path());
        // Binary mode writes the bytes as given, which the cases with invalid UTF-8 and exact
        // error columns need. The stream is a temporary, so the file is closed and complete when
        // the statement ends.
        std::ofstream(dir_ / name, std::ios::binary) << text;
    }

    // An ASSERT that fails in here ends the whole table, so the cases after it aren't tried; a
    // failed EXPECT lets them go on.
    void run(std::span<const ConfigCase> cases) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            reset_dir();
            for (const auto& file : c.files) write(file.name, file.text);
            // The last argument is the path of the executable. Only the test of the runtime
            // library passes one.
            auto result = get_config({dir_, c.environment, std::nullopt});
            // An empty std::function is false, so a case with nullptr as its check takes the
            // failure branch.
            if (c.check) {
                ASSERT_TRUE(result.has_value()) << result.error().display();
                c.check(*result);
            } else {
                // The streamed text is evaluated only if the assertion fails, that is, when there
                // is a result to print.
                ASSERT_FALSE(result.has_value()) << debug_string(*result);
                EXPECT_EQ(result.error().display(), c.failure);
                // The debug form of a configuration error is the same text as its display form,
                // without further detail.
                EXPECT_EQ(result.error().debug(), c.failure);
            }
        }
    }

    fs::path dir_;
};

TEST_F(GetConfig, reports_the_first_missing_required_key) {
    Environment all_but_port = without(complete_environment(), "HTTP_PORT");
    // Missing keys are reported one at a time: with nothing set it is the API key, with that one
    // set the database address, and the port only when all the others are there. Keys in a file
    // are matched by exact letter case, unlike variables, so HTTP_PORT in a file is an unknown key
    // and is skipped.
    const ConfigCase cases[] = {
        {"nothing configured", {}, {}, nullptr, "missing field `openai_api_key`"},
        {"only the key", {{"OPENAI_API_KEY", "k"}}, {}, nullptr, "missing field `surrealdb_address`"},
        {"everything but the port", all_but_port, {}, nullptr, "missing field `http_port`"},
        {"a file key in capitals is not the field", all_but_port, {{"config.toml", "HTTP_PORT = 3000\n"}}, nullptr,
         "missing field `http_port`"},
        {"unrelated variables do not count", {{"PATH", "/bin"}, {"HOME", "/root"}}, {}, nullptr,
         "missing field `openai_api_key`"},
    };
    run(cases);
}

TEST_F(GetConfig, fills_defaults_for_what_is_not_configured) {
    auto result = get_config({dir_, complete_environment(), std::nullopt});
    ASSERT_TRUE(result.has_value()) << result.error().display();
    // A default AppConfig already holds the default values, so only the required fields are filled
    // in here.
    AppConfig expected;
    expected.openai_api_key = "sk-test";
    expected.surrealdb_address = "ws://localhost:8000";
    expected.surrealdb_username = "root";
    expected.surrealdb_password = "hunter2";
    expected.surrealdb_namespace = "velka";
    expected.surrealdb_database = "main";
    expected.http_port = 8080;
    EXPECT_EQ(*result, expected);
    // The equality above would hold for any defaults, as both sides take them from the same place.
    // These lines fix the actual values.
    EXPECT_EQ(result->data_dir, "./data");
    EXPECT_EQ(result->openai_base_url, "https://api.openai.com/v1");
    EXPECT_EQ(result->storage, StorageKind::Local);
    EXPECT_EQ(result->pdf_ingest_mode, PdfIngestMode::LlmFirst);
    EXPECT_FALSE(result->reranking_enabled);
    // Tests whether the optionals are set, not what they contain: an unset download flag is
    // different from one set to false.
    EXPECT_FALSE(result->reranking_pool_size || result->fastembed_cache_dir ||
                 result->fastembed_show_download_progress || result->fastembed_max_length);
}

TEST_F(GetConfig, reads_http_port_values) {
    // Makes a check for one expected port. The inner lambda copies the number because it is called
    // long after port has returned.
    auto port = [](std::uint16_t expected) { return [=](const AppConfig& c) { EXPECT_EQ(c.http_port, expected); }; };
    auto env = [](std::string value) { return with(complete_environment(), "HTTP_PORT", std::move(value)); };
    // A plus sign is accepted and "yes" counts as true, hence 1, but blanks aren't trimmed. There
    // are two kinds of failure: "abc" or "-1" isn't read as a number at all and the message quotes
    // the text and names the environment, while 65536 is read and then found too large for 16
    // bits, so the message shows a number and no source.
    const ConfigCase cases[] = {
        {"+8080", env("+8080"), {}, port(8080)},
        {"0", env("0"), {}, port(0)},
        {"yes", env("yes"), {}, port(1)},
        {"65535", env("65535"), {}, port(65535)},
        {"any letter case of the name", with(without(complete_environment(), "HTTP_PORT"), "Http_Port", "81"), {}, port(81)},
        {"abc", env("abc"), {}, nullptr, "invalid type: string \"abc\", expected an integer for key `http_port` in the environment"},
        {"trailing blank", env("8080 "), {}, nullptr,
         "invalid type: string \"8080 \", expected an integer for key `http_port` in the environment"},
        {"leading blank", env(" 8080"), {}, nullptr,
         "invalid type: string \" 8080\", expected an integer for key `http_port` in the environment"},
        {"-1", env("-1"), {}, nullptr, "invalid type: string \"-1\", expected an integer for key `http_port` in the environment"},
        {"65536", env("65536"), {}, nullptr,
         "invalid type: 64-bit unsigned integer `65536`, expected an unsigned 16 bit integer for key `http_port`"},
        {"70000", env("70000"), {}, nullptr,
         "invalid type: 64-bit unsigned integer `70000`, expected an unsigned 16 bit integer for key `http_port`"},
    };
    run(cases);
}

TEST_F(GetConfig, environment_wins_over_the_file) {
    const ConfigCase cases[] = {
        {"port 3000 in the file, 4000 in the environment", with(complete_environment(), "HTTP_PORT", "4000"),
         {{"config.toml", "http_port = 3000\ndata_dir = \"/srv\"\n"}},
         [](const AppConfig& c) {
             // The sources are merged key by key: the port is in both and the environment's 4000
             // wins, while data_dir is only in the file and still comes through.
             EXPECT_EQ(c.http_port, 4000);
             EXPECT_EQ(c.data_dir, "/srv");
         }},
        {"a file alone can configure everything", {},
         {{"config.json", R"({"openai_api_key": "k", "surrealdb_address": "memory", "surrealdb_username": "u",
              "surrealdb_password": "p", "surrealdb_namespace": "n", "surrealdb_database": "d", "http_port": 3000})"}},
         [](const AppConfig& c) {
             // The environment is empty in this case, so every value was read from the file.
             EXPECT_EQ(c.surrealdb_address, "memory");
             EXPECT_EQ(c.http_port, 3000);
         }},
    };
    run(cases);
}

TEST_F(GetConfig, converts_file_values_to_field_types) {
    // Without the port variable, the port in the file is the one that counts; otherwise 8080 from
    // the environment would win in each case.
    auto base = without(complete_environment(), "HTTP_PORT");
    // Floats and integers are treated differently: 8080.5 rounds to 8081 and -5.5 ends at 0, but
    // the integer -1 is refused. Null is accepted for an optional field and refused for a required
    // text. Lists and tables are never turned into a text or a boolean, and their errors name the
    // file.
    const ConfigCase cases[] = {
        {"float port rounds half away from zero", base, {{"config.json", R"({"http_port": 8080.5})"}},
         [](const AppConfig& c) { EXPECT_EQ(c.http_port, 8081); }},
        {"boolean port", base, {{"config.json", R"({"http_port": true})"}},
         [](const AppConfig& c) { EXPECT_EQ(c.http_port, 1); }},
        {"numbers and booleans as texts", without(without(complete_environment(), "SURREALDB_NAMESPACE"), "SURREALDB_DATABASE"),
         {{"config.toml", "surrealdb_namespace = 12\nsurrealdb_database = true\ndata_dir = 1.5\n"}},
         [](const AppConfig& c) {
             // Numbers and booleans become the text one would write for them, so an unquoted 12 in
             // the file is as good as "12".
             EXPECT_EQ(c.surrealdb_namespace, "12");
             EXPECT_EQ(c.surrealdb_database, "true");
             EXPECT_EQ(c.data_dir, "1.5");
         }},
        {"null gives an absent optional", complete_environment(),
         {{"config.json", R"({"reranking_pool_size": null, "fastembed_max_length": 512, "fastembed_show_download_progress": 0})"}},
         [](const AppConfig& c) {
             // Null leaves the optional unset, just as if the key weren't in the file.
             EXPECT_FALSE(c.reranking_pool_size.has_value());
             EXPECT_EQ(c.fastembed_max_length, 512u);
             // Set to false, not unset: the 0 was converted to a boolean and kept.
             EXPECT_EQ(c.fastembed_show_download_progress, false);
         }},
        {"negative float port gives 0", base, {{"config.yaml", "http_port: -5.5\n"}},
         [](const AppConfig& c) { EXPECT_EQ(c.http_port, 0); }},
        {"negative integer port", base, {{"config.yaml", "http_port: -1\n"}}, nullptr,
         "invalid type: 64-bit integer `-1`, expected an unsigned 64 bit or less integer for key `http_port` in config.yaml"},
        {"a list for a text", complete_environment(), {{"config.toml", "openai_base_url = [1]\n"}}, nullptr,
         "invalid type: sequence, expected a string for key `openai_base_url` in config.toml"},
        {"null for a required text", without(complete_environment(), "OPENAI_API_KEY"),
         {{"config.json", R"({"openai_api_key": null})"}}, nullptr,
         "invalid type: unit value, expected a string for key `openai_api_key` in config.json"},
        {"a table for a boolean", complete_environment(), {{"config.ini", "[reranking_enabled]\nx = 1\n"}}, nullptr,
         "invalid type: map, expected a boolean for key `reranking_enabled` in config.ini"},
        {"unknown keys are skipped", complete_environment(), {{"config.ron", "(unknown: [1], Http_Port: \"x\")"}},
         [](const AppConfig& c) { EXPECT_EQ(c.http_port, 8080); }},
    };
    run(cases);
}

// Booleans ignore letter case, enumerations don't. The text is put in lower case before it is
// tried as a boolean, which is why the error for "Enabled" quotes "enabled".
TEST_F(GetConfig, reads_booleans_and_enumerations_exactly) {
    auto env = [](std::string name, std::string value) { return with(complete_environment(), std::move(name), std::move(value)); };
    auto enabled = [](bool expected) { return [=](const AppConfig& c) { EXPECT_EQ(c.reranking_enabled, expected); }; };
    // An enumeration may also be written as a table with a single key, the key being the variant's
    // name, so { classic = {} } gives Classic. "LLM-First" and "Local" fail on their capitals
    // alone, and a number is refused without being tried as an index.
    const ConfigCase cases[] = {
        {"TRUE", env("RERANKING_ENABLED", "TRUE"), {}, enabled(true)},
        {"Yes", env("RERANKING_ENABLED", "Yes"), {}, enabled(true)},
        {"on", env("RERANKING_ENABLED", "on"), {}, enabled(true)},
        {"1", env("RERANKING_ENABLED", "1"), {}, enabled(true)},
        {"off", env("RERANKING_ENABLED", "off"), {}, enabled(false)},
        {"2", env("RERANKING_ENABLED", "2"), {}, nullptr,
         "invalid type: string \"2\", expected a boolean for key `reranking_enabled` in the environment"},
        {"Enabled", env("RERANKING_ENABLED", "Enabled"), {}, nullptr,
         "invalid type: string \"enabled\", expected a boolean for key `reranking_enabled` in the environment"},
        {"llm-first", env("PDF_INGEST_MODE", "llm-first"), {},
         [](const AppConfig& c) { EXPECT_EQ(c.pdf_ingest_mode, PdfIngestMode::LlmFirst); }},
        {"classic", env("PDF_INGEST_MODE", "classic"), {},
         [](const AppConfig& c) { EXPECT_EQ(c.pdf_ingest_mode, PdfIngestMode::Classic); }},
        {"LLM-First", env("PDF_INGEST_MODE", "LLM-First"), {}, nullptr,
         "enum PdfIngestMode does not have variant constructor LLM-First for key `pdf_ingest_mode`"},
        {"local", env("STORAGE", "local"), {}, [](const AppConfig& c) { EXPECT_EQ(c.storage, StorageKind::Local); }},
        {"Local", env("STORAGE", "Local"), {}, nullptr,
         "enum StorageKind does not have variant constructor Local for key `storage`"},
        {"one-key table", complete_environment(), {{"config.toml", "pdf_ingest_mode = { classic = {} }\n"}},
         [](const AppConfig& c) { EXPECT_EQ(c.pdf_ingest_mode, PdfIngestMode::Classic); }},
        {"a number for an enumeration", complete_environment(), {{"config.json", R"({"storage": 1})"}}, nullptr,
         "value of enum StorageKind should be represented by either string or table with exactly one key for key `storage`"},
    };
    run(cases);
}

TEST_F(GetConfig, keeps_empty_texts_and_refuses_empty_numbers) {
    auto env = [](std::string name, std::string value) { return with(complete_environment(), std::move(name), std::move(value)); };
    // An empty variable counts as set. For a text that is a valid value, distinct from an unset
    // optional; for a number or a boolean it is a conversion error, so clearing such a variable
    // doesn't bring back the default.
    const ConfigCase cases[] = {
        {"empty cache dir is present", env("FASTEMBED_CACHE_DIR", ""), {},
         [](const AppConfig& c) { EXPECT_EQ(c.fastembed_cache_dir, std::optional<std::string>("")); }},
        {"empty pool size", env("RERANKING_POOL_SIZE", ""), {}, nullptr,
         "invalid type: string \"\", expected an integer for key `reranking_pool_size` in the environment"},
        {"empty download progress", env("FASTEMBED_SHOW_DOWNLOAD_PROGRESS", ""), {}, nullptr,
         "invalid type: string \"\", expected a boolean for key `fastembed_show_download_progress` in the environment"},
        {"pool size", env("RERANKING_POOL_SIZE", "+3"), {},
         [](const AppConfig& c) { EXPECT_EQ(c.reranking_pool_size, 3u); }},
    };
    run(cases);
}

TEST_F(GetConfig, applies_the_file_rules) {
    // A file named just "config" is taken before config.toml but isn't read as settings, so
    // neither port 1 nor port 2 arrives and the field is missing. A syntax error is fatal even if
    // the file isn't needed; column 13 in the TOML case is the second equals sign. A file that
    // isn't valid UTF-8 is passed over instead, and the 8080 of the environment stays.
    const ConfigCase cases[] = {
        {"bare config blocks config.toml", without(complete_environment(), "HTTP_PORT"),
         {{"config", "http_port = 1\n"}, {"config.toml", "http_port = 2\n"}}, nullptr, "missing field `http_port`"},
        {"syntax error stops with the parser's message and the file", complete_environment(),
         {{"config.toml", "http_port = = 3\n"}}, nullptr,
         "TOML parse error at line 1, column 13: Error while parsing value: could not determine value type in config.toml"},
        {"a syntax error stops even when the environment has every key", complete_environment(),
         {{"config.json", "{"}}, nullptr,
         "JSON parse error at line 1, column 2: syntax error while parsing object key - unexpected end of input; expected string literal in config.json"},
        {"a file that is not UTF-8 is not read", complete_environment(), {{"config.toml", "http_port = \"\xff\"\n"}},
         [](const AppConfig& c) { EXPECT_EQ(c.http_port, 8080); }},
    };
    run(cases);
}

TEST_F(GetConfig, reads_only_key_variables_for_utf8) {
    // Variable names carry no prefix, so a DATA_DIR meant for another program is taken as well.
    // Invalid UTF-8 matters only in a variable that names a field: LESSOPEN is ignored, the
    // password stops the call. That error gives the field's name in lower case and leaves out the
    // value.
    const ConfigCase cases[] = {
        {"another program's variable with a key's name is read", with(complete_environment(), "DATA_DIR", "/other"), {},
         [](const AppConfig& c) { EXPECT_EQ(c.data_dir, "/other"); }},
        {"unrelated non-UTF-8 variable", with(complete_environment(), "LESSOPEN", "\xff\xfe"), {},
         [](const AppConfig& c) { EXPECT_EQ(c.http_port, 8080); }},
        {"non-UTF-8 key value, not shown", with(complete_environment(), "SURREALDB_PASSWORD", "hunter\xff"), {}, nullptr,
         "env variable \"surrealdb_password\" contains non-Unicode data"},
    };
    run(cases);
}

TEST_F(GetConfig, ort_variable_it_sets_is_no_field) {
    // An empty file is enough, in the lib directory beside the executable path passed below. The
    // executable itself isn't created.
    write("bin/lib/libonnxruntime.so", "");
    auto result = get_config({dir_, complete_environment(), dir_ / "bin" / "main"});
    // Only success is checked: finding the library must not disturb reading the configuration.
    EXPECT_TRUE(result.has_value());
}

TEST(DebugString, redacts_the_api_key_and_the_database_password) {
    // Filled by hand instead of through get_config, so the text depends on nothing but these five
    // values and the defaults.
    AppConfig config;
    config.openai_api_key = "sk-very-secret";
    config.surrealdb_password = "hunter2";
    config.surrealdb_address = "ws://db:8000";
    config.http_port = 3000;
    config.fastembed_cache_dir = "/cache";
    auto text = debug_string(config);
    // These two checks come before the full comparison so that a leaked secret is reported as such
    // and not just as a difference in a long text.
    EXPECT_EQ(text.find("sk-very-secret"), std::string::npos);
    EXPECT_EQ(text.find("hunter2"), std::string::npos);
    // Fixes the whole format: fields in order, texts in quotes, unset optionals as None and set
    // ones as Some(...). The two secrets show [redacted], while the user name and the address are
    // printed as they are.
    EXPECT_EQ(text,
              "AppConfig { openai_api_key: [redacted], surrealdb_address: \"ws://db:8000\", surrealdb_username: \"\", "
              "surrealdb_password: [redacted], surrealdb_namespace: \"\", surrealdb_database: \"\", data_dir: \"./data\", "
              "http_port: 3000, openai_base_url: \"https://api.openai.com/v1\", storage: Local, pdf_ingest_mode: LlmFirst, "
              "reranking_enabled: false, reranking_pool_size: None, fastembed_cache_dir: Some(\"/cache\"), "
              "fastembed_show_download_progress: None, fastembed_max_length: None }");
}

}  // namespace
}  // namespace common::utils::config
