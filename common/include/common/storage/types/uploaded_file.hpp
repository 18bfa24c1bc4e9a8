#pragma once
// An uploaded file as the multipart readers hand it on: a named temporary file holding the part's
// bytes, and the metadata of its form part. The file leaves the disk when the value is released,
// so an upload that nobody stores (a failed form, an abandoned join) never lingers.

#include <expected>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/beast/http/fields.hpp>

#include "common/error.hpp"

namespace common::storage::types {

struct Sha256State;

// An upload's temporary file: "velka-upload-<pid>-XXXXXX" (platform/temp/leftovers.hpp).
inline constexpr std::string_view kUploadPrefix = "velka-upload-";

// A temporary file in the system's temporary directory, open for reading and writing. Move-only;
// closing the handle and removing the file happen together, when the value is destroyed. The
// SHA-256 and the count of the appended bytes are kept as they are written, so a stored upload
// is read once only, when it is copied into object storage.
class NamedTempFile {
public:
    // Named `kind`, this process's id, "-" and six random characters, so that what a killed
    // process left can be found by the next start.
    static std::expected<NamedTempFile, error::IoError> create(std::string_view kind = kUploadPrefix);

    NamedTempFile(NamedTempFile&& other) noexcept;
    NamedTempFile& operator=(NamedTempFile&& other) noexcept;
    NamedTempFile(const NamedTempFile&) = delete;
    NamedTempFile& operator=(const NamedTempFile&) = delete;
    ~NamedTempFile();

    // The open descriptor; its position is where the digest of a stored upload starts reading.
    int handle() const { return fd_; }
    const std::filesystem::path& path() const { return path_; }

    // Writes the bytes after the file's current end without moving the handle's position, so a
    // file filled piece by piece still stands at its start for the reader. Blocking: callers on
    // an event loop run it on a pool.
    std::expected<void, error::IoError> append(std::string_view bytes);

    // 64 lower-case hex digits of the SHA-256 of every byte appended so far.
    std::string sha256() const;
    std::uint64_t size() const { return size_; }

private:
    NamedTempFile(int fd, std::filesystem::path path);
    void close_and_remove() noexcept;

    int fd_ = -1;
    std::filesystem::path path_;
    std::unique_ptr<Sha256State> digest_;
    std::uint64_t size_ = 0;
};

// Removes the upload temporaries that ended processes left in the temporary folder (a killed
// program leaves every upload it was reading or storing); logs how many went.
void remove_ended_uploads();

struct UploadedFile {
    NamedTempFile contents;
    std::optional<std::string> name;          // the part's field name
    std::optional<std::string> file_name;     // as the client sent it, not sanitised
    std::optional<std::string> content_type;  // as sent; storing a file never relies on it
    boost::beast::http::fields headers;       // every header of the part

    // UploadedFile { contents: NamedTempFile("/tmp/…"), name: Some("files"), … }, for logs.
    std::string debug() const;
};

}  // namespace common::storage::types
