/*
 * Finds at most one configuration file in a directory, reads it whole, parses it in the format its
 * name implies and stamps the file name on every resulting value. A missing or unreadable file
 * counts as no configuration, while a file that was read but cannot be parsed is an error. The
 * parsers know nothing of files, so the name is added to their messages and values here.
 */
#include "platform/config/file_layer.hpp"

#include <array>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string_view>
#include <system_error>

#include "platform/text/utf8.hpp"

namespace platform::config {

namespace {

struct Candidate {
    std::string_view name;
    Format format;
};

// Any fixed order of the formats will do; config.yaml must come before config.yml.
constexpr std::array<Candidate, 7> kCandidates = {{
    {"config.toml", Format::Toml},
    {"config.json", Format::Json},
    {"config.yaml", Format::Yaml},
    {"config.yml", Format::Yaml},
    {"config.ini", Format::Ini},
    {"config.ron", Format::Ron},
    {"config.json5", Format::Json5},
}};

// The overload with an error code doesn't throw: a missing path or a denied lookup simply gives
// false. A directory with a matching name is passed over as well.
bool is_regular_file_followed(const std::filesystem::path& path) {
    std::error_code ignored;
    return std::filesystem::is_regular_file(path, ignored);
}

std::optional<std::string> read_whole(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream content;
    content << in.rdbuf();
    // The check is on `in`, not on `content`: inserting an empty file sets the fail bit of
    // `content`, yet an empty file is a valid read and gives an empty text.
    if (in.bad()) return std::nullopt;
    return std::move(content).str();
}

}  // namespace

std::optional<ConfigFile> find_config_file(const std::filesystem::path& working_dir) {
    if (is_regular_file_followed(working_dir / "config")) return std::nullopt;
    // Files are not merged. With both config.toml and config.json present the first is chosen, and
    // the second is not tried even if the first turns out to be unreadable.
    for (const auto& candidate : kCandidates) {
        if (is_regular_file_followed(working_dir / candidate.name)) {
            return ConfigFile{std::filesystem::path(candidate.name), candidate.format};
        }
    }
    return std::nullopt;
}

std::expected<Table, ConfigError> read_file_layer(const std::filesystem::path& working_dir) {
    auto file = find_config_file(working_dir);
    if (!file) return Table{};
    auto text = read_whole(working_dir / file->name);
    if (!text || !platform::text::utf8::is_valid(*text)) return Table{};

    const std::string origin = file->name.generic_string();
    auto document = parse_document(file->format, *text);
    if (!document) return std::unexpected(ConfigError(document.error() + " in " + origin));
    if (document->is<Null>()) return Table{};  // an empty document
    // Value::get gives a const pointer, which would turn the move below into a copy of the whole
    // tree.
    auto* table = std::get_if<Table>(&document->data);
    if (table == nullptr) {
        return std::unexpected(ConfigError("the top level of the file must be a table of keys in " + origin));
    }
    Table keys = std::move(*table);
    // Origins go on each value with its whole subtree, so a failure deep inside a nested table can
    // still name the file.
    for (auto& entry : keys) set_origin(entry.value, origin);
    return keys;
}

}  // namespace platform::config
