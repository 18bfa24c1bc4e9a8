#pragma once
// PDF documents to text: the document's own text layer when it reads as prose, else (LLM-first
// mode) its pages rendered to PNG by poppler and transcribed to Markdown by the vision model.
// The library work runs on the module's blocking pool and is awaited.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/error.hpp"
#include "common/storage/db.hpp"
#include "common/utils/config.hpp"
#include "platform/openai/client.hpp"

namespace ingestion_pipeline::utils::pdf_ingestion {

namespace asio = boost::asio;
using common::AppError;
using common::Result;
using common::storage::db::SurrealDbClient;
using common::utils::config::PdfIngestMode;

inline constexpr std::string_view kTarget = "ingestion_pipeline::utils::pdf_ingestion";
inline constexpr std::size_t PDF_VISION_PAGE_LIMIT = 50;
// Rendered pages are as large as fits this frame of pixels, their shape kept, whatever their size
// in points (US Letter and A4 fill its width), so one page never costs more than one frame.
inline constexpr int kRenderWidth = 1248;
inline constexpr int kRenderHeight = 1800;

// The text of the PDF at `path`; Processing failures name the step ("Failed to extract text from
// PDF: …", "PDF has 51 pages which exceeds …"); Io when the file cannot be read.
asio::awaitable<Result<std::string>> extract_pdf_text(std::filesystem::path path, const SurrealDbClient& db,
                                                      const platform::openai::Client& client, PdfIngestMode mode);

// At least 150 bytes, at least 70 % ASCII and more than 30 % letters, counted in characters.
bool is_usable_pdf_text(std::string_view text);
// Wrapped lines joined into paragraphs; Markdown-like lines stand alone; paragraphs split by "\n\n".
std::string clean_pdf_text(std::string_view text);
// Carriage returns removed, trimmed, then clean_pdf_text.
std::string normalize_pdf_markdown(std::string_view text);

// One PNG per page number, in order, white background, fitted to kRenderWidth by kRenderHeight.
asio::awaitable<Result<std::vector<std::string>>> render_pdf_pages(std::filesystem::path path,
                                                                   std::vector<std::uint32_t> pages);
// VELKA_PDF_DEBUG_DIR trimmed; none when unset, not UTF-8 or blank.
std::optional<std::filesystem::path> pdf_debug_dir();
// "page-NNNN-<ms>.png" in `dir` (created 0700 with missing parents; the file 0600).
asio::awaitable<Result<void>> write_debug_screenshot(std::filesystem::path dir, std::uint32_t page, std::string image);

// The Markdown of the pages, four per vision request, two attempts per batch.
asio::awaitable<Result<std::string>> transcribe_pdf_pages(std::vector<std::string> pages, const SurrealDbClient& db,
                                                          const platform::openai::Client& client);
// Base64 of each page of a batch; a WARN per page shorter than 80 encoded bytes.
std::vector<std::string> encode_page_image(const std::vector<std::string>& batch, std::size_t batch_number);
// Empty, or a short refusal: under 200 characters and naming "unable to" or "cannot" in any case.
bool is_low_quality_response(std::string_view answer);

}  // namespace ingestion_pipeline::utils::pdf_ingestion
