/*
 * Reads a multipart submission into its fields and files, and describes the result for logs. Each
 * known part is given a sink that fills one of the local variables; once the whole body has been
 * read, the required fields are checked and the locals are moved into the result.
 */
#include "common/storage/types/ingestion_params.hpp"

#include <fmt/format.h>

#include "common/storage/types/upload_sink.hpp"
#include "platform/http/server/multipart.hpp"
#include "platform/log/log.hpp"

namespace common::storage::types {

namespace http = platform::http;

asio::awaitable<std::expected<IngestionParams, http::Response>> IngestionParams::from_multipart(
    http::Request& request) {
    std::optional<std::string> content, context, category;
    std::vector<UploadedFile> files;
    // Chooses the sink by the part's name; a part without a name or with an unknown one gets none.
    // The sinks write to the locals above, which therefore have to live until read_multipart is
    // done.
    auto sink_for = [&](const http::PartHead& part) -> std::unique_ptr<http::PartSink> {
        if (!part.name) return nullptr;
        const std::string& name = *part.name;
        if (name == "content") return std::make_unique<http::TextPartSink>(name, content);
        if (name == "context") return std::make_unique<http::TextPartSink>(name, context);
        if (name == "category") return std::make_unique<http::TextPartSink>(name, category);
        if (name == "files") return upload_sink(part, kUploadFileLimit, files);
        return nullptr;
    };
    auto read = co_await http::read_multipart(request, sink_for);
    if (!read) co_return std::unexpected(std::move(read.error()));
    // Only content may be absent. If both required fields are missing, the error names context.
    if (!context) co_return std::unexpected(http::multipart_field_required("context"));
    if (!category) co_return std::unexpected(http::multipart_field_required("category"));
    co_return IngestionParams{std::move(content), std::move(*context), std::move(*category), std::move(files)};
}

// Gives sizes in place of the submitted text, so the content itself stays out of the output; only
// file names are shown, quoted. A file without a name and with 10 bytes reads "{ file_name: None,
// size: 10 }".
std::string IngestionParams::summary() const {
    std::string out = "IngestionParams { content: ";
    out += content ? fmt::format("Some({} bytes)", content->size()) : "None";
    out += fmt::format(", context: {} bytes, category: {} bytes, files: [", context.size(), category.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (i) out += ", ";
        const auto& file = files[i];
        out += "{ file_name: ";
        out += file.file_name ? "Some(" + platform::log::quote(*file.file_name) + ")" : std::string("None");
        out += fmt::format(", size: {} }}", file.contents.size());
    }
    out += "] }";
    return out;
}

}  // namespace common::storage::types
