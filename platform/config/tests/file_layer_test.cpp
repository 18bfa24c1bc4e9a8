/*
 * Checks which file in a directory supplies the configuration, and what reading it yields. Each
 * test fills its own directory through the fixture and then calls read_file_layer. The outcomes to
 * keep apart are an empty table, when no usable file is found or the document is empty, and an
 * error naming the file, when its text does not parse or its top level is not a table.
 */
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "dump.hpp"
#include "platform/config/file_layer.hpp"

namespace platform::config {
namespace {

namespace fs = std::filesystem;
using testing::dump;

// A fresh working directory per test, below the test's own build folder.
class FileLayer : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::current_path() / "file_layer_tmp" / ::testing::UnitTest::GetInstance()->current_test_info()->name();
        // Clears what an aborted run may have left. The directory is named after the test alone,
        // so two runs of the same test from one working directory would disturb each other.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    void write(const std::string& name, std::string_view text) {
        // Binary mode keeps line ends and bytes such as 0xFF as given. The temporary stream closes
        // at the end of the statement, so the file is complete before a test reads it.
        std::ofstream(dir_ / name, std::ios::binary) << text;
    }

    fs::path dir_;
};

TEST_F(FileLayer, reads_each_format_with_the_file_name_as_origin) {
    struct Case {
        const char* file;
        std::string_view text;
    };
    const Case cases[] = {
        {"config.toml", "http_port = 1\n"},      {"config.json", R"({"http_port": 1})"},
        {"config.yaml", "http_port: 1\n"},       {"config.yml", "http_port: 1\n"},
        {"config.ini", "http_port = 1\n"},       {"config.ron", "(http_port: 1)"},
        {"config.json5", "{http_port: 1}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        // Without this, the file of an earlier row would still be there and could be picked
        // instead.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        write(c.file, c.text);
        auto table = read_file_layer(dir_);
        ASSERT_TRUE(table.has_value()) << table.error().display();
        ASSERT_EQ(table->size(), 1u);
        EXPECT_EQ(table->front().key, "http_port");
        EXPECT_EQ(table->front().value.origin, c.file);
    }
}

TEST_F(FileLayer, gives_nested_values_the_origin_too) {
    write("config.json", R"({"t": {"k": [1]}})");
    // The table is kept in a variable because `inner` below refers into it.
    auto table = read_file_layer(dir_).value();
    const auto& inner = std::get<Table>(table.front().value.data).front().value;
    EXPECT_EQ(inner.origin, "config.json");
    EXPECT_EQ(std::get<List>(inner.data).front().origin, "config.json");
}

// The name without an extension ends the search although it gives no format, so the result is an
// empty layer and not an error, and config.toml is never used.
TEST_F(FileLayer, bare_config_file_blocks_every_other_name) {
    write("config", "http_port = 1\n");
    write("config.toml", "http_port = 2\n");
    EXPECT_FALSE(find_config_file(dir_).has_value());
    EXPECT_TRUE(read_file_layer(dir_).value().empty());
}

TEST_F(FileLayer, a_directory_named_config_blocks_nothing) {
    fs::create_directories(dir_ / "config");
    write("config.toml", "http_port = 2\n");
    EXPECT_EQ(read_file_layer(dir_).value().size(), 1u);
}

// The .yml file is written first, so creation order cannot explain why the .yaml one is read.
TEST_F(FileLayer, yaml_comes_before_yml) {
    write("config.yml", "from: yml\n");
    write("config.yaml", "from: yaml\n");
    EXPECT_EQ(dump(Value{read_file_layer(dir_).value(), {}}), R"({from: "yaml"})");
}

TEST_F(FileLayer, follows_links_to_regular_files) {
    write("real.json", R"({"a": 1})");
    fs::create_symlink(dir_ / "real.json", dir_ / "config.json");
    EXPECT_EQ(dump(Value{read_file_layer(dir_).value(), {}}), "{a: u:1}");
}

TEST_F(FileLayer, no_file_or_an_unreadable_one_adds_nothing) {
    EXPECT_TRUE(read_file_layer(dir_).value().empty());
    write("config.toml", "a = \"\xff\"\n");  // not UTF-8: counts as not found
    EXPECT_TRUE(read_file_layer(dir_).value().empty());
    // The name must be free again, since creating a link over an existing file fails.
    fs::remove(dir_ / "config.toml");
    fs::create_symlink(dir_ / "missing.toml", dir_ / "config.toml");  // dangling link
    EXPECT_TRUE(read_file_layer(dir_).value().empty());
}

// The 18 letters of the key and " = " put the bare word at column 22. The message gives that
// position and the file, but not the word, which could be a password.
TEST_F(FileLayer, syntax_error_names_parser_message_and_path) {
    write("config.toml", "surrealdb_password = hunter2\n");
    auto result = read_file_layer(dir_);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().display(),
              "TOML parse error at line 1, column 22: Error while parsing value: could not determine value type in config.toml");
}

// These documents are valid in their formats, but they hold a list, a plain text and a tuple, so
// the failure comes from the check after parsing and has no line or column.
TEST_F(FileLayer, top_level_must_be_a_table) {
    struct Case {
        const char* file;
        std::string_view text;
        const char* failure;
    };
    const Case cases[] = {
        {"config.json", "[1, 2]", "the top level of the file must be a table of keys in config.json"},
        {"config.yaml", "just text\n", "the top level of the file must be a table of keys in config.yaml"},
        {"config.ron", "(1, 2)", "the top level of the file must be a table of keys in config.ron"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        write(c.file, c.text);
        auto result = read_file_layer(dir_);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().display(), c.failure);
    }
}

// A document with nothing but a comment parses to null, which is accepted as a table without keys
// and does not fail the top-level check.
TEST_F(FileLayer, empty_yaml_or_null_json_is_an_empty_layer) {
    write("config.yaml", "# nothing here\n");
    EXPECT_TRUE(read_file_layer(dir_).value().empty());
}

}  // namespace
}  // namespace platform::config
