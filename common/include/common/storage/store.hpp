#pragma once
// Object storage: the bytes of uploaded and captured files below one base directory, addressed by
// logical locations of "/"-separated segments ("<user id>/<file uuid>/<name>"). There is no
// long-lived store: every operation opens its own, creating the base directory when it is missing.
//
// A location is confined to the base directory: one that is empty or absolute, or has an empty,
// ".", ".." or backslash segment, is refused with InvalidPath before any file-system call. Inside a
// segment, control characters and " # % * / < > ? [ \ ] ^ ` { | } ~ are written as %XX.
//
// Threads: any operation may run on any executor at any time. Blocking file work runs on the
// module's own asio::thread_pool and is awaited; the caller resumes on its own executor. Arguments
// passed by reference must outlive the awaited call.

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/error.hpp"
#include "common/storage/store/error.hpp"
#include "common/utils/config.hpp"

namespace common::storage::store {

namespace asio = boost::asio;
using utils::config::AppConfig;

template <class T>
using StoreResult = std::expected<T, StoreError>;

struct OpenFile;

// The content of a stored object, read piece by piece as the consumer pulls; the whole file is
// never held. Move-only; one next() at a time.
class ByteStream {
public:
    static constexpr std::size_t kPieceSize = 64 * 1024;

    ByteStream() = default;
    explicit ByteStream(std::shared_ptr<OpenFile> file) : file_(std::move(file)) {}

    // The next piece, or nothing at the end. A failed piece ends the stream.
    asio::awaitable<std::optional<StoreResult<std::string>>> next();

private:
    std::shared_ptr<OpenFile> file_;
};

// An object store rooted at a directory.
class ObjectStore {
public:
    virtual ~ObjectStore() = default;

    // Writes the whole content atomically, replacing what the location held.
    virtual asio::awaitable<StoreResult<void>> put(std::string location, std::string bytes) = 0;
    // The same with the content of a file, streamed in pieces of ByteStream::kPieceSize: the
    // file is never held whole. The source is only read.
    virtual asio::awaitable<StoreResult<void>> put_file(std::string location, std::filesystem::path source) = 0;
    // Fails with NotFound before any piece when nothing is stored at the location.
    virtual asio::awaitable<StoreResult<ByteStream>> get(std::string location) = 0;
    // Every object below the prefix, at all depths; a missing prefix folder lists nothing.
    virtual asio::awaitable<StoreResult<std::vector<std::string>>> list(std::string prefix) = 0;
    virtual asio::awaitable<StoreResult<void>> remove(std::string location) = 0;

    // The canonical root directory.
    virtual const std::filesystem::path& root() const = 0;
};

using DynStore = std::shared_ptr<ObjectStore>;

// data_dir as written when it begins with "/", else joined onto the working directory ("." when
// that cannot be read). Never fails.
std::filesystem::path resolve_base_dir(const AppConfig& config);

// The file that holds the object at `location`: the base directory joined with the escaped
// segments. Every reader of stored files goes through this, so the name written is the name read.
StoreResult<std::filesystem::path> disk_path_for(std::string_view location, const AppConfig& config);

// A store rooted at `prefix`, created with its parents when missing.
asio::awaitable<StoreResult<DynStore>> build_store(std::filesystem::path prefix, const AppConfig& config);
// build_store at resolve_base_dir(config).
asio::awaitable<StoreResult<DynStore>> build_store_root(const AppConfig& config);

asio::awaitable<StoreResult<void>> put_bytes_at(std::string location, std::string data, const AppConfig& config);
asio::awaitable<StoreResult<void>> put_file_at(std::string location, std::filesystem::path source,
                                               const AppConfig& config);
asio::awaitable<StoreResult<ByteStream>> get_stream_at(std::string location, const AppConfig& config);

// Deletes every object below `prefix`, then the prefix's folder with anything left in it. Stops at
// the first failure. The folder is removed only when it lies exactly where the prefix maps, with
// no link on the way, so nothing outside it is ever touched.
asio::awaitable<StoreResult<void>> delete_prefix_at(std::string prefix, const AppConfig& config);

// "a/b/c" -> ("a/b", "c"); fails with "Object path has no separator: <path>" without "/".
std::expected<std::pair<std::string, std::string>, error::GeneralError> split_object_path(std::string_view path);

}  // namespace common::storage::store
