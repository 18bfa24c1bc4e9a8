#pragma once
// multipart/form-data request bodies.

#include <optional>
#include <span>
#include <string>

namespace platform::http {

struct MultipartPart {
    std::string name;
    std::string data;
    std::optional<std::string> file_name;     // set for file parts
    std::optional<std::string> content_type;  // sent only when set
};

struct MultipartBody {
    std::string content_type;  // "multipart/form-data; boundary=..."
    std::string bytes;
};

// Encodes the parts in order under a fresh random boundary that occurs in none of them.
// Quotes and line breaks in names are percent-escaped so a part name cannot forge headers.
MultipartBody encode_multipart(std::span<const MultipartPart> parts);

}  // namespace platform::http
