/*
 * Declares the object store that build_store hands out for local storage. Callers name objects by
 * logical location, and root() exposes the directory so that delete_prefix_at can work out where a
 * prefix must lie on disk.
 */
#pragma once

#include <filesystem>

#include "common/storage/store.hpp"

namespace common::storage::store {

// An object store over the local file system, rooted at a canonical directory.
class LocalFileSystem final : public ObjectStore {
public:
    // Nothing is checked here: the caller passes an existing, already canonical directory, since
    // delete_prefix_at compares resolved paths with root().
    explicit LocalFileSystem(std::filesystem::path root) : root_(std::move(root)) {}

    asio::awaitable<StoreResult<void>> put(std::string location, std::string bytes) override;
    asio::awaitable<StoreResult<void>> put_file(std::string location, std::filesystem::path source) override;
    asio::awaitable<StoreResult<ByteStream>> get(std::string location) override;
    asio::awaitable<StoreResult<std::vector<std::string>>> list(std::string prefix) override;
    asio::awaitable<StoreResult<void>> remove(std::string location) override;
    const std::filesystem::path& root() const override { return root_; }

private:
    StoreResult<std::filesystem::path> path_of(std::string_view location) const;

    std::filesystem::path root_;
};

}  // namespace common::storage::store
