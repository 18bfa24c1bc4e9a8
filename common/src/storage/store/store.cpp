/*
 * Opens the configured store and offers operations on it by logical location. Writes and reads
 * check the location, build a store for the base directory, creating that directory if needed, and
 * pass the call on. Deleting a prefix takes more steps: it first makes sure no link leads the
 * folder elsewhere, then removes the listed objects through the store, and finally clears the
 * folder itself. Directory creation and these folder steps go through run_blocking.
 */
#include "common/storage/store.hpp"

#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "blocking.hpp"
#include "local_store.hpp"
#include "location.hpp"

namespace common::storage::store {
namespace fs = std::filesystem;
namespace {

StoreResult<void> make_store_directory(const fs::path& path) {
    std::error_code code;
    fs::create_directories(path, code);
    if (code) {
        return std::unexpected(StoreError::generic(
            fmt::format("Unable to create directory {}: {}", path.native(), error::IoError(code).display()), code));
    }
    return {};
}

// The folder may go only when it is exactly where the prefix maps below the root: a link on the
// way would lead the removal elsewhere.
bool lies_exactly_at(const fs::path& folder, const fs::path& expected) {
    std::error_code code;
    auto real = fs::canonical(folder, code);
    return !code && real == expected;
}

StoreResult<void> refuse_links(const fs::path& folder, const fs::path& expected, const std::string& prefix) {
    std::error_code code;
    // symlink_status does not follow a final link, so a dangling one still counts as present and
    // is refused below. A folder that is absent passes, which lets the deletion of a missing
    // prefix go on.
    if (!fs::exists(fs::symlink_status(folder, code))) return {};
    if (lies_exactly_at(folder, expected)) return {};
    return std::unexpected(StoreError::invalid_path(prefix, "the location leads outside its folder"));
}

StoreResult<void> remove_folder(const fs::path& folder, const fs::path& expected) {
    std::error_code code;
    // The location is tested again because the listing and removals ran since refuse_links, and
    // the folder may have changed or gone in the meantime.
    if (fs::exists(fs::symlink_status(folder, code)) && lies_exactly_at(folder, expected)) {
        fs::remove_all(expected, code);  // best effort: a failure here is not reported
    }
    return {};
}

}  // namespace

asio::thread_pool& blocking_pool() {
    // hardware_concurrency may return 0 when the count is unknown; the lower bound keeps at least
    // four threads, while a 16-thread machine gets 16. The pool is created on first use and shared
    // by later callers.
    static asio::thread_pool pool(std::max(4u, std::thread::hardware_concurrency()));
    return pool;
}

// An absolute data_dir is used as it is, an empty one means the working directory, and a relative
// one is put below it: "data" under "/srv" gives "/srv/data".
fs::path resolve_base_dir(const AppConfig& config) {
    const std::string& data_dir = config.data_dir;
    if (!data_dir.empty() && data_dir.front() == '/') return data_dir;
    std::error_code code;
    fs::path base = fs::current_path(code);
    // Without a readable working directory the result stays relative, to be resolved when the path
    // is used.
    if (code) base = ".";
    if (data_dir.empty()) return base;
    return base / data_dir;
}

// Purely a computation on names: it neither creates the base directory nor resolves links, and the
// object need not exist.
StoreResult<fs::path> disk_path_for(std::string_view location, const AppConfig& config) {
    auto relative = relative_object_path(location);
    if (!relative) return std::unexpected(std::move(relative.error()));
    return resolve_base_dir(config) / *relative;
}

asio::awaitable<StoreResult<DynStore>> build_store(fs::path prefix, const AppConfig& config) {
    switch (config.storage) {
        case utils::config::StorageKind::Local: break;
    }
    std::error_code code;
    // A status that cannot be read counts as absent, so the attempt to create the directory brings
    // out the actual error.
    if (!fs::exists(fs::status(prefix, code))) {
        auto job = [prefix] { return make_store_directory(prefix); };
        auto created = co_await run_blocking(std::move(job));
        if (!created) co_return std::unexpected(std::move(created.error()));
    }
    // Must follow the creation, since canonical fails on a path that does not exist. The links are
    // resolved here once, which gives root() the form that the containment check relies on.
    auto root = fs::canonical(prefix, code);
    if (code) {
        co_return std::unexpected(StoreError::generic(
            fmt::format("Unable to canonicalize filesystem root {}: {}", prefix.native(), error::IoError(code).display()),
            code));
    }
    co_return std::make_shared<LocalFileSystem>(std::move(root));
}

asio::awaitable<StoreResult<DynStore>> build_store_root(const AppConfig& config) {
    co_return co_await build_store(resolve_base_dir(config), config);
}

asio::awaitable<StoreResult<void>> put_bytes_at(std::string location, std::string data, const AppConfig& config) {
    // Checked before the store is built, so that a bad location is refused without creating the
    // base directory.
    if (auto checked = relative_object_path(location); !checked) co_return std::unexpected(std::move(checked.error()));
    auto store = co_await build_store_root(config);
    if (!store) co_return std::unexpected(std::move(store.error()));
    co_return co_await (*store)->put(std::move(location), std::move(data));
}

asio::awaitable<StoreResult<void>> put_file_at(std::string location, fs::path source, const AppConfig& config) {
    if (auto checked = relative_object_path(location); !checked) co_return std::unexpected(std::move(checked.error()));
    auto store = co_await build_store_root(config);
    if (!store) co_return std::unexpected(std::move(store.error()));
    co_return co_await (*store)->put_file(std::move(location), std::move(source));
}

asio::awaitable<StoreResult<ByteStream>> get_stream_at(std::string location, const AppConfig& config) {
    if (auto checked = relative_object_path(location); !checked) co_return std::unexpected(std::move(checked.error()));
    auto store = co_await build_store_root(config);
    if (!store) co_return std::unexpected(std::move(store.error()));
    co_return co_await (*store)->get(std::move(location));
}

// Stops at the first failure without restoring anything: objects already removed stay removed, and
// a repeated call goes on with what is left.
asio::awaitable<StoreResult<void>> delete_prefix_at(std::string prefix, const AppConfig& config) {
    auto relative = relative_object_path(prefix);
    if (!relative) co_return std::unexpected(std::move(relative.error()));
    auto opened = co_await build_store_root(config);
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    DynStore store = std::move(*opened);

    // expected starts from the canonical root, folder from the configured path. If "/data" links
    // to "/mnt/data", the prefix "u/1" gives "/mnt/data/u/1" and "/data/u/1"; these resolve to the
    // same place and pass, whereas a link at "u" leading elsewhere does not.
    fs::path expected = store->root() / *relative;
    fs::path folder = resolve_base_dir(config) / *relative;
    // Capturing by reference is fine because this coroutine's frame, which holds the paths and the
    // prefix, stays alive while the job is awaited.
    auto check = [&] { return refuse_links(folder, expected, prefix); };
    auto contained = co_await run_blocking(check);
    if (!contained) co_return std::unexpected(std::move(contained.error()));

    // Removing the objects one by one lets a failure reach the caller, which the folder removal at
    // the end would swallow.
    auto listed = co_await store->list(prefix);
    if (!listed) co_return std::unexpected(std::move(listed.error()));
    for (auto& location : *listed) {
        auto removed = co_await store->remove(std::move(location));
        if (!removed) co_return std::unexpected(std::move(removed.error()));
    }
    auto clean_up = [&] { return remove_folder(folder, expected); };
    co_return co_await run_blocking(clean_up);
}

// Splits at the last slash: "u1/42/a.pdf" gives "u1/42" and "a.pdf". The first part can serve as
// the prefix for delete_prefix_at; either part may be empty.
std::expected<std::pair<std::string, std::string>, error::GeneralError> split_object_path(std::string_view path) {
    auto slash = path.rfind('/');
    if (slash == std::string_view::npos) {
        return std::unexpected(error::GeneralError(fmt::format("Object path has no separator: {}", path)));
    }
    return std::pair{std::string(path.substr(0, slash)), std::string(path.substr(slash + 1))};
}

}  // namespace common::storage::store
