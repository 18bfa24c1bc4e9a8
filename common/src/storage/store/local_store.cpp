#include "local_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <random>
#include <vector>

#include <fmt/format.h>

#include "blocking.hpp"
#include "location.hpp"
#include "open_file.hpp"

namespace common::storage::store {
namespace fs = std::filesystem;
namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

StoreError io_failure(std::string_view what, const fs::path& path, std::error_code code) {
    return StoreError::generic(fmt::format("{} {}: {}", what, path.native(), error::IoError(code).display()), code);
}

// Beside the target, so the final rename stays on one file system. '#' never appears unescaped in
// an object's name, so a temporary name cannot clash with an object.
fs::path temporary_beside(const fs::path& target) {
    thread_local std::mt19937_64 random{std::random_device{}()};
    fs::path temporary = target;
    temporary += fmt::format("#{:016x}", random());
    return temporary;
}

StoreResult<void> write_all(int fd, std::string_view bytes, const fs::path& path) {
    while (!bytes.empty()) {
        auto written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(io_failure("Unable to write to", path, last_error()));
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

// The source's bytes through one piece-sized buffer: a file of any size costs one piece of memory.
StoreResult<void> copy_all(int fd, const fs::path& source, const fs::path& path) {
    int from = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (from < 0) return std::unexpected(io_failure("Unable to open file", source, last_error()));
    std::string piece(ByteStream::kPieceSize, '\0');
    StoreResult<void> copied;
    while (copied) {
        auto got = ::read(from, piece.data(), piece.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            copied = std::unexpected(io_failure("Unable to read", source, last_error()));
            break;
        }
        if (got == 0) break;
        copied = write_all(fd, std::string_view(piece.data(), static_cast<std::size_t>(got)), path);
    }
    ::close(from);
    return copied;
}

// Adds the folders on the way to `folder` that do not exist yet to `made`, which stays deepest
// first: they all lie on one line of folders, so a longer path is a deeper one.
void add_missing_folders(const fs::path& folder, std::vector<fs::path>& made) {
    std::error_code code;
    for (fs::path at = folder; !at.empty() && !fs::exists(fs::symlink_status(at, code)); at = at.parent_path()) {
        if (std::ranges::find(made, at) == made.end()) made.push_back(at);
        if (at == at.parent_path()) break;
    }
    std::ranges::sort(made, [](const fs::path& a, const fs::path& b) { return a.native().size() > b.native().size(); });
}

// A failed write takes back the folders it made, each only while it is empty: another put may
// have begun to fill one meanwhile, and then it stays with everything above it.
void remove_made_folders(const std::vector<fs::path>& made) {
    for (const auto& folder : made)
        if (::rmdir(folder.c_str()) != 0 && errno != ENOENT) return;
}

// Makes the target's folders and a new file beside it, open for writing; `made` gets the folders
// it made.
StoreResult<int> create_beside(const fs::path& target, fs::path& temporary, std::vector<fs::path>& made) {
    // A failed put next door may take back a folder between its creation and the file's: then
    // the folder is made again.
    constexpr int kAttempts = 3;
    for (int attempt = 1;; ++attempt) {
        add_missing_folders(target.parent_path(), made);
        std::error_code code;
        fs::create_directories(target.parent_path(), code);
        const bool folders_made = !code;
        int fd = -1;
        while (!code && fd < 0) {
            temporary = temporary_beside(target);
            fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (fd < 0 && errno != EEXIST) code = last_error();
        }
        if (fd >= 0) return fd;
        if (code.value() == ENOENT && attempt < kAttempts) continue;
        remove_made_folders(made);
        if (!folders_made) return std::unexpected(io_failure("Unable to create directory", target.parent_path(), code));
        return std::unexpected(io_failure("Unable to create file", temporary, code));
    }
}

// Fills a new file beside the target with `fill`, flushes it and moves it into place, so a
// reader sees the old content or the whole new one, never a part. A failure (a full disk) leaves
// no part of the file and none of the folders it made for it.
template <class Fill>
StoreResult<void> write_atomically(const fs::path& target, Fill fill) {
    fs::path temporary;
    std::vector<fs::path> made;
    auto fd = create_beside(target, temporary, made);
    if (!fd) return std::unexpected(std::move(fd.error()));
    auto written = fill(*fd, temporary);
    if (written && ::fsync(*fd) != 0) written = std::unexpected(io_failure("Unable to flush", temporary, last_error()));
    if (::close(*fd) != 0 && written) written = std::unexpected(io_failure("Unable to close", temporary, last_error()));
    if (written && ::rename(temporary.c_str(), target.c_str()) != 0) {
        written = std::unexpected(io_failure("Unable to move into place", target, last_error()));
    }
    if (!written) {
        ::unlink(temporary.c_str());
        remove_made_folders(made);
    }
    return written;
}

StoreResult<ByteStream> open_for_reading(const fs::path& path, const std::string& location) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        auto code = last_error();
        if (code.value() == ENOENT || code.value() == ENOTDIR) return std::unexpected(StoreError::not_found(location, code));
        return std::unexpected(io_failure("Unable to open file", path, code));
    }
    auto file = std::make_shared<OpenFile>(fd, path);
    struct stat info {};
    if (::fstat(fd, &info) != 0) return std::unexpected(io_failure("Unable to read metadata of", path, last_error()));
    if (!S_ISREG(info.st_mode)) {
        return std::unexpected(StoreError::not_found(location, std::make_error_code(std::errc::is_a_directory)));
    }
    return ByteStream(std::move(file));
}

StoreResult<std::vector<std::string>> list_below(const fs::path& root, const fs::path& folder) {
    std::vector<std::string> locations;
    std::error_code code;
    if (!fs::exists(fs::symlink_status(folder, code))) return locations;
    fs::recursive_directory_iterator it(folder, code), end;
    if (code) return std::unexpected(io_failure("Unable to list", folder, code));
    for (; it != end; it.increment(code)) {
        if (code) return std::unexpected(io_failure("Unable to list", folder, code));
        if (it->is_directory(code) && !it->is_symlink(code)) continue;
        std::string location;
        bool ours = true;
        for (const auto& name : it->path().lexically_relative(root)) {
            auto segment = segment_of_name(name.native());
            if (!segment) {
                ours = false;
                break;
            }
            if (!location.empty()) location += '/';
            location += *segment;
        }
        if (ours && !code) locations.push_back(std::move(location));
    }
    if (code) return std::unexpected(io_failure("Unable to list", folder, code));
    return locations;
}

StoreResult<void> remove_file(const fs::path& path, const std::string& location) {
    if (::unlink(path.c_str()) == 0) return {};
    auto code = last_error();
    if (code.value() == ENOENT) return std::unexpected(StoreError::not_found(location, code));
    return std::unexpected(io_failure("Unable to delete file", path, code));
}

}  // namespace

StoreResult<fs::path> LocalFileSystem::path_of(std::string_view location) const {
    auto relative = relative_object_path(location);
    if (!relative) return std::unexpected(std::move(relative.error()));
    return root_ / *relative;
}

asio::awaitable<StoreResult<void>> LocalFileSystem::put(std::string location, std::string bytes) {
    auto path = path_of(location);
    if (!path) co_return std::unexpected(std::move(path.error()));
    auto job = [target = std::move(*path), bytes = std::move(bytes)] {
        return write_atomically(target,
                                [&](int fd, const fs::path& temporary) { return write_all(fd, bytes, temporary); });
    };
    co_return co_await run_blocking(std::move(job));
}

asio::awaitable<StoreResult<void>> LocalFileSystem::put_file(std::string location, fs::path source) {
    auto path = path_of(location);
    if (!path) co_return std::unexpected(std::move(path.error()));
    auto job = [target = std::move(*path), source = std::move(source)] {
        return write_atomically(target,
                                [&](int fd, const fs::path& temporary) { return copy_all(fd, source, temporary); });
    };
    co_return co_await run_blocking(std::move(job));
}

asio::awaitable<StoreResult<ByteStream>> LocalFileSystem::get(std::string location) {
    auto path = path_of(location);
    if (!path) co_return std::unexpected(std::move(path.error()));
    auto job = [path = std::move(*path), location = std::move(location)] { return open_for_reading(path, location); };
    co_return co_await run_blocking(std::move(job));
}

asio::awaitable<StoreResult<std::vector<std::string>>> LocalFileSystem::list(std::string prefix) {
    auto folder = path_of(prefix);
    if (!folder) co_return std::unexpected(std::move(folder.error()));
    auto job = [root = root_, folder = std::move(*folder)] { return list_below(root, folder); };
    co_return co_await run_blocking(std::move(job));
}

asio::awaitable<StoreResult<void>> LocalFileSystem::remove(std::string location) {
    auto path = path_of(location);
    if (!path) co_return std::unexpected(std::move(path.error()));
    auto job = [path = std::move(*path), location = std::move(location)] { return remove_file(path, location); };
    co_return co_await run_blocking(std::move(job));
}

}  // namespace common::storage::store
