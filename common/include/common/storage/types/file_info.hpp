#pragma once
// FileInfo: one stored upload in table `file`. A copy of the whole record travels by value inside
// the records that refer to the file (a text content, a file payload of an ingestion task).

#include <string>
#include <string_view>

#include "common/storage/types/stored_object.hpp"

namespace common::storage::types {

struct FileInfo {
    std::string id;
    Timestamp created_at;
    Timestamp updated_at;
    std::string sha256;     // 64 lower-case hexadecimal digits
    std::string path;       // object location: user id, file id, sanitised name joined by "/"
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
};

}  // namespace common::storage::types
