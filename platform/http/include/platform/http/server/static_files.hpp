#pragma once
// Embedded files served from memory. Mount with
//   router.nest_service("/assets", StaticFiles(assets::files()).endpoint());
// where the table is a velka_embed one (anything with .path and .bytes per file).
//
// The rest of the path, percent-decoded, names the file; a path ending in "/" (or empty) names
// that folder's "index.html". Paths with a ".." segment or a NUL byte are 404 with an
// empty body, like a missing file. GET and HEAD only (405 otherwise). Each answer carries the
// content type of the name's extension ("application/octet-stream" when unknown), an ETag and
// Cache-Control; If-None-Match with a matching tag answers 304. When the table also holds
// "<name>.br", "<name>.zst" or "<name>.gz", a client accepting that coding gets those bytes with
// Content-Encoding; the variants are not served under their own names' content types but as
// the original's.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/server/router.hpp"

namespace platform::http {

struct StaticFile {
    std::string_view path;
    std::string_view bytes;
};

struct StaticFilesOptions {
    // The files are not fingerprinted, so browsers revalidate with the ETag each time.
    std::string cache_control = "no-cache";
};

class StaticFiles {
public:
    template <class Table>
    explicit StaticFiles(const Table& table, StaticFilesOptions options = {})
        : StaticFiles(to_files(table), std::move(options)) {}
    StaticFiles(std::vector<StaticFile> files, StaticFilesOptions options);

    Endpoint endpoint() const;

    // Content type by extension, for other answers that send files.
    static std::string_view content_type_for(std::string_view path);

    struct Catalog;

private:
    template <class Table>
    static std::vector<StaticFile> to_files(const Table& table) {
        std::vector<StaticFile> files;
        for (const auto& file : table) files.push_back({file.path, file.bytes});
        return files;
    }

    std::shared_ptr<const Catalog> catalog_;
};

}  // namespace platform::http
