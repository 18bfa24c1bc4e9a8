/*
 * Opens PDF bytes with poppler to read their text, list their pages or draw one page as a PNG.
 * Each operation opens the document afresh and shares no document with another call, so the
 * caller's bytes must stay in place only until it returns. Rendering fits the page into a pixel
 * frame and passes poppler's pixel rows to a small PNG writer built on zlib.
 */
#include "utils/pdf_ingestion/poppler_document.hpp"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <mutex>

#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-image.h>
#include <poppler/cpp/poppler-page-renderer.h>
#include <poppler/cpp/poppler-page.h>

namespace ingestion_pipeline::utils::pdf_ingestion {
namespace {

void quiet(const std::string&, void*) {}

// Gives a document that poppler could parse and that is not locked, or a message. The document
// refers to the caller's bytes without copying them, so the string must outlive it.
std::expected<std::unique_ptr<poppler::document>, std::string> open(const std::string& bytes) {
    static std::once_flag silenced;
    // The error function is global to poppler, so it is set once per process, before the first
    // load.
    std::call_once(silenced, [] { poppler::set_debug_error_function(&quiet, nullptr); });
    // Poppler takes the length as an int, and a larger size would not survive the cast.
    if (bytes.size() > static_cast<std::size_t>(INT_MAX)) return std::unexpected("the document is too large");
    std::unique_ptr<poppler::document> document(
        poppler::document::load_from_raw_data(bytes.data(), static_cast<int>(bytes.size())));
    if (!document) return std::unexpected("the data is not a readable PDF document");
    if (document->is_locked()) return std::unexpected("the document is encrypted");
    return document;
}

// Writes one PNG chunk: big-endian length, four-letter type, data, CRC. The length counts the data
// alone, while the CRC covers type and data, so an empty IEND has length 0 but a checksum over
// four bytes.
void append_chunk(std::string& out, const char* type, const std::string& data) {
    auto put32 = [&](std::uint32_t v) {
        for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xFF);
    };
    put32(static_cast<std::uint32_t>(data.size()));
    std::string body = std::string(type, 4) + data;
    out += body;
    put32(static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
}

}  // namespace

std::expected<std::string, std::string> poppler_text(const std::string& bytes) {
    auto document = open(bytes);
    if (!document) return std::unexpected(document.error());
    std::string text;
    for (int i = 0; i < (*document)->pages(); ++i) {
        std::unique_ptr<poppler::page> page((*document)->create_page(i));
        if (!page) return std::unexpected("page " + std::to_string(i + 1) + " cannot be read");
        auto utf8 = page->text().to_utf8();
        // Added even when a page has no text, so a purely scanned document yields only blank lines
        // here.
        if (i > 0) text += "\n\n";
        text.append(utf8.begin(), utf8.end());
    }
    return text;
}

std::expected<std::vector<std::uint32_t>, std::string> poppler_page_numbers(const std::string& bytes) {
    auto document = open(bytes);
    if (!document) return std::unexpected(document.error());
    std::vector<std::uint32_t> pages;
    // Poppler's index starts at 0 and the numbers at 1; rendering subtracts the one again.
    for (int i = 0; i < (*document)->pages(); ++i) pages.push_back(static_cast<std::uint32_t>(i + 1));
    return pages;
}

std::expected<std::string, std::string> poppler_render_page(const std::string& bytes, std::uint32_t number, int width,
                                                            int height) {
    auto document = open(bytes);
    if (!document) return std::unexpected(document.error());
    // Must come before the subtraction below, which would wrap around for page 0.
    if (number < 1 || number > static_cast<std::uint32_t>((*document)->pages()))
        return std::unexpected("the document has no page " + std::to_string(number));
    std::unique_ptr<poppler::page> page((*document)->create_page(static_cast<int>(number - 1)));
    if (!page) return std::unexpected("page " + std::to_string(number) + " cannot be read");
    // The crop box, as poppler renders it, turned the way the page is shown.
    auto box = page->page_rect();
    // Sizes are in points, 72 to the inch. A page of 612 by 792 in a frame of 1000 by 1000 has the
    // ratios 1.634 and 1.263; the smaller gives 90.9 dpi and an image of about 773 by 1000.
    double across = box.width(), down = box.height();
    if (page->orientation() == poppler::page::landscape || page->orientation() == poppler::page::seascape)
        std::swap(across, down);
    // Written as a negation so that NaN is rejected too, before the sizes are used as divisors.
    if (!(across > 0) || !(down > 0)) return std::unexpected("page " + std::to_string(number) + " has no size");
    // Fitted into the frame, so a page of any shape costs at most one frame of pixels.
    const double dpi = std::min(width / across, height / down) * 72.0;
    poppler::page_renderer renderer;
    renderer.set_render_hint(poppler::page_renderer::antialiasing);
    renderer.set_render_hint(poppler::page_renderer::text_antialiasing);
    renderer.set_paper_color(0xFFFFFFFF);
    // The encoder reads each pixel as one 32-bit ARGB value, so this format must stay in step with
    // it.
    renderer.set_image_format(poppler::image::format_argb32);
    poppler::image image = renderer.render_page(page.get(), dpi, dpi);
    if (!image.is_valid() || image.width() > width || image.height() > height)
        return std::unexpected("page " + std::to_string(number) + " could not be rendered");
    return encode_png_argb(image.width(), image.height(), image.const_data(), image.bytes_per_row());
}

std::string encode_png_argb(int width, int height, const char* pixels, int bytes_per_row) {
    // Rows go to the compressor one at a time: no copy of the whole image is made.
    z_stream stream{};
    deflateInit(&stream, 6);
    std::string packed;
    // Byte 0 is never written again and stays 0, the PNG filter type "none". A row 10 pixels wide
    // takes 31 bytes.
    std::string row(static_cast<std::size_t>(width) * 3 + 1, '\0');  // the filter byte, then RGB
    char out[64 * 1024];
    // Runs deflate until it leaves room in the output buffer. A full buffer may mean that more
    // output is waiting; room left over means that the input has been consumed, so the row can be
    // refilled.
    auto pump = [&](int flush) {
        do {
            stream.next_out = reinterpret_cast<Bytef*>(out);
            stream.avail_out = sizeof out;
            deflate(&stream, flush);
            packed.append(out, sizeof out - stream.avail_out);
        } while (stream.avail_out == 0);
    };
    for (int y = 0; y < height; ++y) {
        // Steps by the stride, not by the width, as rows may be padded.
        const auto* argb = reinterpret_cast<const std::uint32_t*>(pixels + static_cast<std::ptrdiff_t>(y) * bytes_per_row);
        for (int x = 0; x < width; ++x) {
            // Alpha is dropped: 0xFF112233 is stored as the bytes 11 22 33.
            row[1 + 3 * static_cast<std::size_t>(x)] = static_cast<char>((argb[x] >> 16) & 0xFF);
            row[2 + 3 * static_cast<std::size_t>(x)] = static_cast<char>((argb[x] >> 8) & 0xFF);
            row[3 + 3 * static_cast<std::size_t>(x)] = static_cast<char>(argb[x] & 0xFF);
        }
        stream.next_in = reinterpret_cast<Bytef*>(row.data());
        stream.avail_in = static_cast<uInt>(row.size());
        pump(Z_NO_FLUSH);
    }
    pump(Z_FINISH);
    deflateEnd(&stream);

    // The explicit lengths, here and in the header below, keep the count exact; the header's zero
    // bytes would otherwise end the string early.
    std::string png("\x89PNG\r\n\x1a\n", 8);
    std::string header;
    for (std::uint32_t v : {static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)})
        for (int shift = 24; shift >= 0; shift -= 8) header += static_cast<char>((v >> shift) & 0xFF);
    header += std::string("\x08\x02\x00\x00\x00", 5);  // 8 bits, RGB, deflate, no filter, no interlace
    append_chunk(png, "IHDR", header);
    append_chunk(png, "IDAT", packed);
    append_chunk(png, "IEND", {});
    return png;
}

}  // namespace ingestion_pipeline::utils::pdf_ingestion
