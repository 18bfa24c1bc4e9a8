#pragma once
// The file layer: the optional file "config.<extension>" in a working directory.

#include <expected>
#include <filesystem>
#include <optional>

#include "platform/config/error.hpp"
#include "platform/config/formats.hpp"
#include "platform/config/value.hpp"

namespace platform::config {

struct ConfigFile {
    std::filesystem::path name;  // relative to the working directory, such as "config.toml"
    Format format;
};

// The file to read, if any. A bare "config" (no extension) is refused and hides every other
// name; otherwise the first regular file (links followed) among the known names.
std::optional<ConfigFile> find_config_file(const std::filesystem::path& working_dir);

// The top-level keys of the configuration file, each value with the file's relative path as its
// origin. No file, an unreadable file or one that is not UTF-8 gives an empty table; a file that
// does not parse fails with "<parser message> in <path>".
std::expected<Table, ConfigError> read_file_layer(const std::filesystem::path& working_dir);

}  // namespace platform::config
