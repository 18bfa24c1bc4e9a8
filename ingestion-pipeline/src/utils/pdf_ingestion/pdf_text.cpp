/*
 * Turns a PDF on disk into text, trying the cheap route first. The file is read once, its own text
 * layer is extracted, and if that passes the usability test it is reflowed and returned.
 * Otherwise, unless the mode is Classic, the page numbers are read, the pages are rendered to
 * images and a vision model transcribes them to Markdown. A failure at any step ends the run with
 * that step's error.
 */
#include <fmt/format.h>

#include "ingestion_pipeline/utils/pdf_ingestion.hpp"
#include "platform/text/unicode.hpp"
#include "utils/blocking.hpp"
#include "utils/pdf_ingestion/poppler_document.hpp"

namespace ingestion_pipeline::utils::pdf_ingestion {
namespace {

// The job owns the bytes through its capture, so they stay alive while it runs apart from this
// coroutine.
asio::awaitable<Result<std::string>> extract_classic_pdf_text(std::string bytes) {
    auto job = [bytes = std::move(bytes)]() -> Result<std::string> {
        auto text = poppler_text(bytes);
        if (!text) return std::unexpected(AppError::processing("Failed to extract text from PDF: " + text.error()));
        return std::string(platform::text::trim_white_space(*text));
    };
    co_return co_await run_blocking(std::move(job));
}

asio::awaitable<Result<std::vector<std::uint32_t>>> pdf_page_numbers(std::string bytes) {
    auto job = [bytes = std::move(bytes)]() -> Result<std::vector<std::uint32_t>> {
        auto pages = poppler_page_numbers(bytes);
        if (!pages) return std::unexpected(AppError::processing("Failed to parse PDF: " + pages.error()));
        // Moved out explicitly because the two results differ in error type, so the value has to
        // be rewrapped.
        return std::move(*pages);
    };
    co_return co_await run_blocking(std::move(job));
}

}  // namespace

asio::awaitable<Result<std::string>> extract_pdf_text(std::filesystem::path path, const SurrealDbClient& db,
                                                      const platform::openai::Client& client, PdfIngestMode mode) {
    auto bytes = co_await read_whole_file(path.native());
    if (!bytes) co_return std::unexpected(std::move(bytes.error()));
    // Passes a copy, since the fallback below needs the same bytes for the page count.
    auto classic = co_await extract_classic_pdf_text(*bytes);
    if (!classic) co_return std::unexpected(std::move(classic.error()));
    if (!classic->empty() && is_usable_pdf_text(*classic)) co_return clean_pdf_text(*classic);
    if (mode == PdfIngestMode::Classic)
        co_return std::unexpected(AppError::processing("PDF text extraction failed and LLM-first mode is disabled"));

    auto pages = co_await pdf_page_numbers(std::move(*bytes));
    if (!pages) co_return std::unexpected(std::move(pages.error()));
    if (pages->empty()) co_return std::unexpected(AppError::processing("PDF appears to have no pages"));
    // Checked before rendering, so an oversized document costs no images or model calls; exactly
    // the limit still passes.
    if (pages->size() > PDF_VISION_PAGE_LIMIT)
        co_return std::unexpected(AppError::processing(
            fmt::format("PDF has {} pages which exceeds the configured vision processing limit of {}", pages->size(),
                        PDF_VISION_PAGE_LIMIT)));
    auto images = co_await render_pdf_pages(std::move(path), std::move(*pages));
    if (!images) co_return std::unexpected(std::move(images.error()));
    auto markdown = co_await transcribe_pdf_pages(std::move(*images), db, client);
    if (!markdown) co_return std::unexpected(std::move(markdown.error()));
    co_return normalize_pdf_markdown(*markdown);
}

}  // namespace ingestion_pipeline::utils::pdf_ingestion
