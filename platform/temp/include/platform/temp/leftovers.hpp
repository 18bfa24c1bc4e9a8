#pragma once
// Temporary folders and files are named "<prefix><pid>-XXXXXX" after the process that made them,
// so that what a killed process left behind can be told from what a running one still uses, and
// removed when a later process starts.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace platform::temp {

// "<prefix><pid of this process>-", the start of such a name.
std::string owned_temp_prefix(std::string_view prefix);

// Removes the entries of `dir` named "<prefix><pid>-…" for one of `prefixes` whose process has
// ended (or whose pid now names a process started after the entry last changed). Only entries of
// this user are touched, and symbolic links never. Gives the number removed.
std::size_t remove_orphaned_temp_entries(const std::filesystem::path& dir, std::span<const std::string_view> prefixes);

struct Swept {
    std::filesystem::path dir;
    std::size_t removed = 0;
};

// remove_orphaned_temp_entries over the system's temporary folder; nothing when there is none.
std::optional<Swept> remove_orphaned_temp_files(std::span<const std::string_view> prefixes);

}  // namespace platform::temp
