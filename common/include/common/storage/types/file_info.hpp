#pragma once
// The record of one stored file (an upload, or a page screenshot the capture took): the bytes lie
// in object storage at `path` (owner id / record id / sanitised name); copies of the record travel
// inside text contents and file payloads. Files are kept once per owner and content digest.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/error.hpp"
#include "common/storage/types/stored_object.hpp"
#include "common/storage/types/uploaded_file.hpp"
#include "common/utils/config.hpp"

namespace common::storage::db {
class SurrealDbClient;
}

namespace common::storage::types {

namespace asio = boost::asio;

struct FileInfo {
    std::string id;
    Timestamp created_at;
    Timestamp updated_at;
    std::string sha256;     // 64 lower-case hex digits of the bytes' SHA-256
    std::string path;       // the object location: user id, id and sanitised name joined by "/"
    std::string file_name;  // as the client sent it
    std::string mime_type;
    std::string user_id;

    static constexpr std::string_view table_name = "file";
    static constexpr auto fields() {
        return stored_object_fields<FileInfo>(field("sha256", &FileInfo::sha256), field("path", &FileInfo::path),
                                              field("file_name", &FileInfo::file_name),
                                              field("mime_type", &FileInfo::mime_type),
                                              field("user_id", &FileInfo::user_id));
    }
    bool operator==(const FileInfo&) const = default;

    // Stores an upload for `user_id`, or gives the user's record of the same bytes when there is
    // one (then nothing is written). The upload is taken over: its temporary file is gone when the
    // call ends, whatever the outcome, and also when the call is abandoned. The digest is the one the
    // temporary file kept while it was written; the bytes are copied into storage piece by piece. A failure leaves no object and no record;
    // two identical uploads of one user racing each other end with one record, which both get.
    static asio::awaitable<std::expected<FileInfo, error::FileError>> make(UploadedFile upload,
                                                                           const db::SurrealDbClient& db,
                                                                           std::string user_id,
                                                                           const utils::config::AppConfig& config);

    // Every upload of one submission stored at once (see make), in their order; the first failure
    // ends the wait, the stores still running are abandoned and files already stored stay.
    static asio::awaitable<Result<std::vector<FileInfo>>> make_all(std::vector<UploadedFile> uploads,
                                                                    const db::SurrealDbClient& db,
                                                                    std::string user_id,
                                                                    const utils::config::AppConfig& config);

    // FileNotFound ("File not found for UUID: <id>") when no record has the id.
    static asio::awaitable<std::expected<FileInfo, error::FileError>> get_by_id(std::string id,
                                                                                const db::SurrealDbClient& db);

    // Removes the file's folder from object storage, then its record. Only the owner's record is
    // touched: one that is missing or belongs to another user is left alone, and that is success.
    static asio::awaitable<Result<void>> delete_by_id(std::string id, std::string user_id,
                                                      const db::SurrealDbClient& db,
                                                      const utils::config::AppConfig& config);

    // Removes the file as delete_by_id does unless it is still needed: shown by a text content
    // other than `exclude_content_id` (as its upload or its page screenshot), of any owner, or
    // yet to be read by an unfinished task of the user. An empty id is nothing to remove.
    static asio::awaitable<Result<void>> delete_unless_needed(std::string id, std::string exclude_content_id,
                                                              std::string user_id, const db::SurrealDbClient& db,
                                                              const utils::config::AppConfig& config);

    // The name under which the bytes are stored: before the last ".", every character but an ASCII
    // letter, digit or "_" becomes one "_"; the extension after it is sanitised the same way and
    // cut to 16 characters, so a stored name never holds a separator or an escaped character.
    static std::string sanitize_file_name(std::string_view name);

    // From the extension of the name's last component, in any letter case;
    // "application/octet-stream" when there is none or it is not known.
    static std::string guess_mime_type(std::string_view sanitized_name);
};

static_assert(StoredObject<FileInfo>);

}  // namespace common::storage::types
