/*
 * Turns a submitted payload into a TextContent by one of three routes: text is taken over as it
 * stands, a file goes through text extraction, and a URL is fetched as a page. The result holds
 * file details only on the file route and URL details only on the URL route. A failed extraction
 * or fetch is returned as the error, and no content is made. The db, client, config and capture
 * references are used across suspension points, so they must outlive the awaited call.
 */
#include "ingestion_pipeline/pipeline/preparation.hpp"

#include "ingestion_pipeline/utils/file_text_extraction.hpp"

namespace ingestion_pipeline::pipeline::preparation {

using common::Result;
using common::storage::types::IngestionPayload;
using common::storage::types::TextContent;
using common::storage::types::UrlInfo;

asio::awaitable<Result<TextContent>> payload_to_text_content(IngestionPayload payload,
                                                             const common::storage::db::SurrealDbClient& db,
                                                             const platform::openai::Client& client,
                                                             const common::utils::config::AppConfig& config,
                                                             const utils::url_text_retrieval::WebCapture& capture) {
    // The payload is a by-value parameter living in the coroutine frame, so its strings can be
    // moved out even after a suspension.
    if (auto* text = std::get_if<IngestionPayload::Text>(&payload.value))
        co_return TextContent::make(std::move(text->text), std::move(text->context), std::move(text->category),
                                    std::nullopt, std::nullopt, std::move(text->user_id));
    if (auto* file = std::get_if<IngestionPayload::File>(&payload.value)) {
        // Extraction reads file_info, so it has to finish before the same file_info is moved into
        // the content below.
        auto extracted = co_await utils::file_text_extraction::extract_text_from_file(file->file_info, db, client, config);
        if (!extracted) co_return std::unexpected(std::move(extracted.error()));
        co_return TextContent::make(std::move(*extracted), std::move(file->context), std::move(file->category),
                                    std::move(file->file_info), std::nullopt, std::move(file->user_id));
    }
    auto& url = std::get<IngestionPayload::Url>(payload.value);
    auto page = co_await capture.fetch_url_content(url.url, db, url.user_id, config);
    if (!page) co_return std::unexpected(std::move(page.error()));
    // The address is copied, while title and screenshot id are moved out of the page; the markdown
    // is a separate member and is still intact for the next statement.
    UrlInfo info{url.url, std::move(page->article.title), std::move(page->screenshot.id)};
    co_return TextContent::make(std::move(page->article.markdown), std::move(url.context), std::move(url.category),
                                std::nullopt, std::move(info), std::move(url.user_id));
}

asio::awaitable<Result<TextContent>> payload_to_text_content(IngestionPayload payload,
                                                             const common::storage::db::SurrealDbClient& db,
                                                             const platform::openai::Client& client,
                                                             const common::utils::config::AppConfig& config) {
    // Built once, on the first call, and then shared by every call of this overload.
    static const utils::url_text_retrieval::WebCapture capture;
    co_return co_await payload_to_text_content(std::move(payload), db, client, config, capture);
}

}  // namespace ingestion_pipeline::pipeline::preparation
