#pragma once
// Logical locations and their escaped relative paths on disk.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/storage/store.hpp"

namespace common::storage::store {

// The escaped relative path of a location, or InvalidPath.
StoreResult<std::filesystem::path> relative_object_path(std::string_view location);

// The segment a file name on disk stands for, or nothing when the name is not one that escaping
// produces (temporary files of writes in progress, files put there by hand).
std::optional<std::string> segment_of_name(std::string_view name);

}  // namespace common::storage::store
