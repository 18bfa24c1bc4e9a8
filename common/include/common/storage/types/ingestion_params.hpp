#pragma once
// The submission form of the ingestion routes (the JSON API's ingress and the dashboard's
// "Add Content" form), read from a multipart/form-data body as it streams: "content", "context"
// and "category" as UTF-8 texts held in memory, every "files" part streamed into a temporary
// file of its own (see upload_sink.hpp). Part names are compared byte for byte; other parts and
// parts without a name are skipped; a repeated text keeps its last value.
//
// Refusals are plain-text answers, given by the first failure in part order: those of
// platform/http/server/multipart.hpp, 413 "field 'files' is larger than 10000000 bytes", 400 for
// a text that is not UTF-8, then, after the whole body, 400 "field 'context' is required" and
// "field 'category' is required". On a refusal every temporary file already made is removed.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "common/storage/types/uploaded_file.hpp"
#include "platform/http/server/handler.hpp"
#include "platform/http/server/request.hpp"
#include "platform/http/server/response.hpp"

namespace common::storage::types {

namespace asio = boost::asio;

// Ten million bytes per file, not 10 MiB.
inline constexpr std::size_t kUploadFileLimit = 10'000'000;

struct IngestionParams {
    std::optional<std::string> content;
    std::string context;
    std::string category;
    std::vector<UploadedFile> files;  // in part order

    static asio::awaitable<std::expected<IngestionParams, platform::http::Response>> from_multipart(
        platform::http::Request& request);
    // The same as a handler input, which must be the handler's last: it reads the body.
    static asio::awaitable<std::expected<IngestionParams, platform::http::Response>> from_request(
        platform::http::Request& request) {
        return from_multipart(request);
    }

    // For logs, never the texts themselves: their sizes, then each file's name and size.
    // IngestionParams { content: Some(12 bytes), context: 0 bytes, category: 3 bytes,
    // files: [{ file_name: Some("a.pdf"), size: 1024 }] }
    std::string summary() const;
};

}  // namespace common::storage::types

template <>
inline constexpr bool platform::http::reads_body<common::storage::types::IngestionParams> = true;
