#pragma once
// The poppler steps, each over the document's bytes and run on the blocking pool by the caller.
// A document poppler cannot open is a failure with a message; poppler's own diagnostics are kept
// off standard error.

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace ingestion_pipeline::utils::pdf_ingestion {

// The text layer of every page in order, pages separated by a blank line.
std::expected<std::string, std::string> poppler_text(const std::string& bytes);
// The page numbers from 1, in page-tree order.
std::expected<std::vector<std::uint32_t>, std::string> poppler_page_numbers(const std::string& bytes);
// One page as a PNG on white, as large as fits in `width` by `height` pixels with its shape kept.
std::expected<std::string, std::string> poppler_render_page(const std::string& bytes, std::uint32_t page, int width,
                                                            int height);

// An 8-bit RGB PNG of rows of `width` 32-bit ARGB pixels, `bytes_per_row` apart.
std::string encode_png_argb(int width, int height, const char* pixels, int bytes_per_row);

}  // namespace ingestion_pipeline::utils::pdf_ingestion
