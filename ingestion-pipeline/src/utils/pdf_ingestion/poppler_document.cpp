#include "utils/pdf_ingestion/poppler_document.hpp"

#include <zlib.h>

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

std::expected<std::unique_ptr<poppler::document>, std::string> open(const std::string& bytes) {
    static std::once_flag silenced;
    std::call_once(silenced, [] { poppler::set_debug_error_function(&quiet, nullptr); });
    if (bytes.size() > static_cast<std::size_t>(INT_MAX)) return std::unexpected("the document is too large");
    std::unique_ptr<poppler::document> document(
        poppler::document::load_from_raw_data(bytes.data(), static_cast<int>(bytes.size())));
    if (!document) return std::unexpected("the data is not a readable PDF document");
    if (document->is_locked()) return std::unexpected("the document is encrypted");
    return document;
}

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
        if (i > 0) text += "\n\n";
        text.append(utf8.begin(), utf8.end());
    }
    return text;
}

std::expected<std::vector<std::uint32_t>, std::string> poppler_page_numbers(const std::string& bytes) {
    auto document = open(bytes);
    if (!document) return std::unexpected(document.error());
    std::vector<std::uint32_t> pages;
    for (int i = 0; i < (*document)->pages(); ++i) pages.push_back(static_cast<std::uint32_t>(i + 1));
    return pages;
}

std::expected<std::string, std::string> poppler_render_page(const std::string& bytes, std::uint32_t number, int width) {
    auto document = open(bytes);
    if (!document) return std::unexpected(document.error());
    if (number < 1 || number > static_cast<std::uint32_t>((*document)->pages()))
        return std::unexpected("the document has no page " + std::to_string(number));
    std::unique_ptr<poppler::page> page((*document)->create_page(static_cast<int>(number - 1)));
    if (!page) return std::unexpected("page " + std::to_string(number) + " cannot be read");
    double points = page->page_rect(poppler::media_box).width();
    if (page->orientation() == poppler::page::landscape || page->orientation() == poppler::page::seascape)
        points = page->page_rect(poppler::media_box).height();
    if (points <= 0) return std::unexpected("page " + std::to_string(number) + " has no size");
    const double dpi = width * 72.0 / points;
    poppler::page_renderer renderer;
    renderer.set_render_hint(poppler::page_renderer::antialiasing);
    renderer.set_render_hint(poppler::page_renderer::text_antialiasing);
    renderer.set_paper_color(0xFFFFFFFF);
    renderer.set_image_format(poppler::image::format_argb32);
    poppler::image image = renderer.render_page(page.get(), dpi, dpi);
    if (!image.is_valid()) return std::unexpected("page " + std::to_string(number) + " could not be rendered");
    const int w = image.width(), h = image.height();
    std::string rgb;
    rgb.reserve(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 3);
    const char* data = image.const_data();
    for (int y = 0; y < h; ++y) {
        const auto* row = reinterpret_cast<const std::uint32_t*>(data + static_cast<std::ptrdiff_t>(y) * image.bytes_per_row());
        for (int x = 0; x < w; ++x) {
            std::uint32_t argb = row[x];
            rgb += static_cast<char>((argb >> 16) & 0xFF);
            rgb += static_cast<char>((argb >> 8) & 0xFF);
            rgb += static_cast<char>(argb & 0xFF);
        }
    }
    return encode_png_rgb(w, h, rgb);
}

std::string encode_png_rgb(int width, int height, const std::string& rgb) {
    std::string raw;
    const std::size_t stride = static_cast<std::size_t>(width) * 3;
    raw.reserve((stride + 1) * static_cast<std::size_t>(height));
    for (int y = 0; y < height; ++y) {
        raw += '\0';  // no filter
        raw.append(rgb, static_cast<std::size_t>(y) * stride, stride);
    }
    uLongf packed_size = compressBound(static_cast<uLong>(raw.size()));
    std::string packed(packed_size, '\0');
    compress2(reinterpret_cast<Bytef*>(packed.data()), &packed_size, reinterpret_cast<const Bytef*>(raw.data()),
              static_cast<uLong>(raw.size()), 6);
    packed.resize(packed_size);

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
