#pragma once
// TextContent: one ingested item in table `text_content` (its text, where it came from, the
// submitter's context note and category, the owner). Its id is the source_id of the item's
// chunks, entities and relationships. TextContentSearchResult is one full-text hit on it.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/error.hpp"
#include "common/storage/types/file_info.hpp"
#include "common/storage/types/stored_object.hpp"

namespace common::storage::db {
class SurrealDbClient;
}

namespace common::storage::types {

namespace asio = boost::asio;

// The web source of a captured page; only ever nested in a TextContent.
struct UrlInfo {
    std::string url;
    std::string title;
    std::string image_id;  // id of the FileInfo of the page's screenshot

    static constexpr auto fields() {
        return std::tuple{field("url", &UrlInfo::url), field("title", &UrlInfo::title),
                          field("image_id", &UrlInfo::image_id)};
    }
    bool operator==(const UrlInfo&) const = default;
};

// The common shape and the stored fields of a text content, for any type that repeats them.
template <class Owner>
constexpr auto text_content_fields() {
    return stored_object_fields<Owner>(
        field("text", &Owner::text), field("file_info", &Owner::file_info), field("url_info", &Owner::url_info),
        field("context", &Owner::context), field("category", &Owner::category),
        field<FlexibleId>("user_id", &Owner::user_id));
}

struct TextContentSearchResult;

struct TextContent {
    std::string id;
    Timestamp created_at;
    Timestamp updated_at;
    std::string text;
    std::optional<FileInfo> file_info;  // a whole copy of the upload's record
    std::optional<UrlInfo> url_info;
    std::optional<std::string> context;
    std::string category;
    std::string user_id;

    static constexpr std::string_view table_name = "text_content";
    static constexpr auto fields() { return text_content_fields<TextContent>(); }
    bool operator==(const TextContent&) const = default;

    // A fresh id and one reading of the clock for both timestamps; stores nothing.
    static TextContent make(std::string text, std::optional<std::string> context, std::string category,
                            std::optional<FileInfo> file_info, std::optional<UrlInfo> url_info, std::string user_id);

    // Replaces context, category and text and sets updated_at, on the caller's own record only;
    // a record that is missing or another user's is NotFound "Content not found".
    static asio::awaitable<Result<void>> patch(const db::SurrealDbClient& db, std::string id, std::string user_id,
                                               std::string context, std::string category, std::string text);

    // True when a text content other than `exclude_id`, of any owner, holds the file.
    static asio::awaitable<Result<bool>> has_other_with_file(const db::SurrealDbClient& db, std::string file_id,
                                                             std::string exclude_id);

    // Deletes one of the user's contents with what ingestion drew from it: its chunks, entities
    // and relationships, then its stored file and the screenshot of a captured page (each only
    // while no other content, of any user, and no unfinished task of the user refers to it),
    // and the content record last. NotFound "Item was not found" and Auth "You are not the owner
    // of that content" come before anything is deleted. Steps are not one transaction: a failure
    // leaves the earlier ones done and the record in place, so a repeat finishes the rest.
    static asio::awaitable<Result<void>> delete_with_derived(const db::SurrealDbClient& db,
                                                             const utils::config::AppConfig& config, std::string id,
                                                             std::string user_id);

    // The user's contents matching the terms in text, category, context, file name, URL or page
    // title, best first, at most `limit`. Highlights are HTML-escaped with <b>…</b> around matches.
    static asio::awaitable<Result<std::vector<TextContentSearchResult>>> search(const db::SurrealDbClient& db,
                                                                                std::string terms,
                                                                                std::string user_id,
                                                                                std::int64_t limit);
};

struct TextContentSearchResult {
    std::string id;
    Timestamp created_at;
    Timestamp updated_at;
    std::string text;
    std::optional<FileInfo> file_info;
    std::optional<UrlInfo> url_info;
    std::optional<std::string> context;
    std::string category;
    std::string user_id;
    float score = 0;  // the sum of the six full-text scores
    std::optional<std::string> highlighted_text;
    std::optional<std::string> highlighted_category;
    std::optional<std::string> highlighted_context;
    std::optional<std::string> highlighted_file_name;
    std::optional<std::string> highlighted_url;
    std::optional<std::string> highlighted_url_title;

    static constexpr auto fields() {
        using R = TextContentSearchResult;
        return std::tuple_cat(
            text_content_fields<R>(),
            std::tuple{field("score", &R::score), field("highlighted_text", &R::highlighted_text),
                       field("highlighted_category", &R::highlighted_category),
                       field("highlighted_context", &R::highlighted_context),
                       field("highlighted_file_name", &R::highlighted_file_name),
                       field("highlighted_url", &R::highlighted_url),
                       field("highlighted_url_title", &R::highlighted_url_title)});
    }
    bool operator==(const TextContentSearchResult&) const = default;
};

}  // namespace common::storage::types
