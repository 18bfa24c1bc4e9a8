/*
 * Exposes the generated list of embedded migration files as BundleFile entries, built once on the
 * first call and kept until exit, so the returned span stays valid.
 */
#include <vector>

#include "common/storage/migrations/bundle.hpp"
#include "common_migrations_bundle.hpp"

namespace common::storage::migrations {

std::span<const BundleFile> migrations_dir() {
    static const std::vector<BundleFile> files = [] {
        std::vector<BundleFile> all;
        for (const auto& file : ::common::storage::migrations_dir::files()) all.push_back({file.path, file.bytes});
        return all;
    }();
    return files;
}

}  // namespace common::storage::migrations
