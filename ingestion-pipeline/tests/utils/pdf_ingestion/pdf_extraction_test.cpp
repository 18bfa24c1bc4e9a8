// Generated PDFs through the whole PDF path: poppler text, page rendering, and the vision
// model (the fake model service) for pages without text.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "common/storage/types/system_settings.hpp"
#include "data_dir_test_base.hpp"
#include "ingestion_pipeline/utils/pdf_ingestion.hpp"
#include "pdf_fixtures.hpp"
#include "platform/log/testing.hpp"
#include "testing/database.hpp"
#include "testing/fake_model_service.hpp"

namespace ingestion_pipeline::utils::pdf_ingestion {
namespace {

using platform::log::Level;
using platform::log::testing::CaptureSink;
using ::testing::FakeModelService;
using ::testing::ScriptedAnswer;
namespace fake_routes = ::testing::fake_routes;

class PdfExtraction : public ::ingestion_pipeline::testing::DataDirTest {
protected:
    // The environment belongs to the whole process, so the dump variable is cleared before and
    // after each test; a value left by the shell or by another test would make rendering write
    // extra files.
    void SetUp() override {
        DataDirTest::SetUp();
        ::unsetenv("VELKA_PDF_DEBUG_DIR");
    }
    void TearDown() override {
        ::unsetenv("VELKA_PDF_DEBUG_DIR");
        DataDirTest::TearDown();
    }
    // The temporary stream closes at the end of the statement, so the bytes are written out before
    // the path is returned. Binary mode keeps them unchanged, which the byte offsets in a PDF's
    // cross-reference table need. Writing the same name again replaces the file.
    std::filesystem::path write(const std::string& name, const std::string& bytes) {
        auto path = dir_ / name;
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }
    Result<std::string> extract(const std::filesystem::path& path, PdfIngestMode mode = PdfIngestMode::LlmFirst) {
        return run(extract_pdf_text(path, db(), client_, mode));
    }

    // A reference and not a copy, so it shows whatever path the base class holds when used, also
    // one set after construction.
    const std::filesystem::path& dir_ = data_dir_;
    FakeModelService model_;
    platform::openai::Client client_{"test-key", model_.base_url()};
};

TEST_F(PdfExtraction, a_text_pdf_gives_its_reflowed_text_without_the_model) {
    auto text = extract(write("text.pdf", ::ingestion_pipeline::testing::text_pdf()));
    ASSERT_TRUE(text) << text.error().display();
    // The phrase runs across two text lines of the page; finding it with one space between them
    // shows that the lines were joined.
    EXPECT_NE(text->find("Velka keeps notes of everything a person reads and writes, and it links"), std::string::npos)
        << *text;
    EXPECT_TRUE(model_.requests().empty());
}

TEST_F(PdfExtraction, pages_without_text_are_rendered_and_transcribed) {
    // The blank lines in front and the CRLF check that the model's answer is tidied: the result
    // must start with the 14 characters of the heading and two plain line feeds, 16 in all.
    model_.script(fake_routes::kChat, ScriptedAnswer::chat("\n\n# Painted page\r\n\nA red square  "));
    CaptureSink sink("debug");
    auto text = extract(write("painted.pdf", ::ingestion_pipeline::testing::painted_pdf(2)));
    ASSERT_TRUE(text) << text.error().display();
    EXPECT_EQ(text->substr(0, 16), "# Painted page\n\n");
    auto chats = model_.requests_to(fake_routes::kChat);
    ASSERT_EQ(chats.size(), 1u);
    auto body = nlohmann::json::parse(chats[0].body);
    auto parts = body["messages"][0]["content"];
    // The prompt, then one image for each of the two pages, in a single request.
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(parts[0]["type"], "text");
    EXPECT_EQ(parts[1]["image_url"]["detail"], "high");
    EXPECT_TRUE(parts[1]["image_url"]["url"].get<std::string>().starts_with("data:image/png;base64,iVBORw0KGgo"));
    EXPECT_EQ(sink.count(Level::Debug, kTarget, "Captured PDF page screenshot"), 2u);
}

TEST_F(PdfExtraction, classic_mode_refuses_a_pdf_without_usable_text) {
    // In this mode a page without text ends in an error, where the default mode would send its
    // image to the model.
    auto text = extract(write("painted.pdf", ::ingestion_pipeline::testing::painted_pdf(1)), PdfIngestMode::Classic);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().display(),
              "Ingestion Processing error: PDF text extraction failed and LLM-first mode is disabled");
}

TEST_F(PdfExtraction, fifty_one_pages_exceed_the_limit_before_any_rendering) {
    CaptureSink sink("debug");
    // One page over the limit; the page count alone decides, so neither a screenshot event nor a
    // model request may appear.
    auto text = extract(write("long.pdf", ::ingestion_pipeline::testing::painted_pdf(51)));
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().display(),
              "Ingestion Processing error: PDF has 51 pages which exceeds the configured vision processing limit of 50");
    EXPECT_EQ(sink.count(Level::Debug, kTarget, "Captured PDF page screenshot"), 0u);
    EXPECT_TRUE(model_.requests().empty());
}

TEST_F(PdfExtraction, garbage_fails_text_extraction_in_both_modes) {
    auto path = write("garbage.pdf", std::string("%PDF-1.4\nthis is not really a PDF \x01\x02\x03", 40));
    // Text extraction comes first in both modes, so a document it cannot open fails alike, without
    // falling back to page images.
    for (auto mode : {PdfIngestMode::LlmFirst, PdfIngestMode::Classic}) {
        auto text = extract(path, mode);
        ASSERT_FALSE(text);
        EXPECT_TRUE(text.error().display().starts_with("Ingestion Processing error: Failed to extract text from PDF: "))
            << text.error().display();
    }
}

TEST_F(PdfExtraction, a_missing_file_is_an_io_error) {
    auto text = extract(dir_ / "missing.pdf");
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().kind(), AppError::Kind::Io);
}

// The width and height of a PNG, from its header.
std::pair<unsigned, unsigned> png_size(const std::string& png) {
    // Reads a big-endian 32-bit number. Each byte goes through unsigned char, since a signed char
    // would spread its top bit over the higher bytes: 00 00 04 E0 gives 4 * 256 + 224 = 1248.
    auto word = [&](std::size_t at) {
        return (static_cast<unsigned>(static_cast<unsigned char>(png.at(at))) << 24) |
               (static_cast<unsigned>(static_cast<unsigned char>(png.at(at + 1))) << 16) |
               (static_cast<unsigned>(static_cast<unsigned char>(png.at(at + 2))) << 8) |
               static_cast<unsigned>(static_cast<unsigned char>(png.at(at + 3)));
    };
    // The 8-byte signature, then the first chunk's 4-byte length and 4-byte type, put the width at
    // byte 16 and the height at 20. A string under 24 bytes makes at() throw.
    return {word(16), word(20)};
}

TEST_F(PdfExtraction, pages_of_any_shape_fit_the_render_frame) {
    // Expected sizes follow from the smaller of 1248 / width and 1800 / height, used for both
    // sides to keep the shape. For 612 by 3000 the ratios are about 2.04 and 0.6, so the page
    // becomes 367.2 by 1800 pixels.
    struct Case {
        const char* media_box;
        unsigned width, height;
    };
    // A tall strip of 440 bytes once rendered 1248 by 179,712 pixels (2.8 GB on the way).
    const Case cases[] = {
        {"0 0 612 792", 1248, 1615},     // US Letter: full width
        {"0 0 612 3000", 367, 1800},     // a long receipt: full height
        {"0 0 100 14400", 13, 1800},     // a tall strip: full height
        {"0 0 14400 100", 1248, 9},      // a wide strip: full width
        {"0 0 14400 14400", 1248, 1248}, // a huge square
        {"0 0 10 10", 1248, 1248},       // a tiny square is scaled up
    };
    for (const auto& c : cases) {
        auto path = write("shape.pdf", ::ingestion_pipeline::testing::make_pdf(
                                           {::ingestion_pipeline::testing::painted_page()}, c.media_box));
        auto images = run(render_pdf_pages(path, {1}));
        ASSERT_TRUE(images) << c.media_box << ": " << images.error().display();
        ASSERT_EQ(images->size(), 1u);
        auto [width, height] = png_size(images->front());
        EXPECT_LE(width, static_cast<unsigned>(kRenderWidth)) << c.media_box;
        EXPECT_LE(height, static_cast<unsigned>(kRenderHeight)) << c.media_box;
        // One pixel of slack covers rounding: the tall strip comes to 100 * 0.125 = 12.5 pixels
        // wide.
        EXPECT_NEAR(width, c.width, 1) << c.media_box;
        EXPECT_NEAR(height, c.height, 1) << c.media_box;
    }
}

TEST_F(PdfExtraction, pages_render_as_png_1248_pixels_wide_in_page_order) {
    std::vector<std::string> pages = {::ingestion_pipeline::testing::painted_page(),
                                      ::ingestion_pipeline::testing::text_page({"second"})};
    auto path = write("two.pdf", ::ingestion_pipeline::testing::make_pdf(pages));
    auto images = run(render_pdf_pages(path, {2, 1}));
    ASSERT_TRUE(images) << images.error().display();
    ASSERT_EQ(images->size(), 2u);
    for (const auto& png : *images) {
        ASSERT_GT(png.size(), 24u);
        EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
        EXPECT_EQ(png_size(png).first, static_cast<unsigned>(kRenderWidth));
    }
    EXPECT_NE((*images)[0], (*images)[1]);
    // Page numbers start at 1 and the document has two pages; a number past the end fails the call
    // instead of giving an empty list.
    auto missing = run(render_pdf_pages(path, {3}));
    ASSERT_FALSE(missing);
    // The document is loaded by a file URL, which needs an absolute path.
    auto relative = run(render_pdf_pages("relative.pdf", {1}));
    ASSERT_FALSE(relative);
    EXPECT_EQ(relative.error().display(), "Ingestion Processing error: Unable to construct PDF file URL");
}

TEST_F(PdfExtraction, the_debug_dump_is_private_to_the_owner) {
    // Neither folder exists yet, so the dump has to create both, each open to the owner alone. The
    // variable's value has spaces in front and a line feed behind, yet the folder must appear at
    // the trimmed path.
    auto dump = dir_ / "dump" / "nested";
    ::setenv("VELKA_PDF_DEBUG_DIR", ("  " + dump.native() + "\n").c_str(), 1);
    auto images = run(render_pdf_pages(write("one.pdf", ::ingestion_pipeline::testing::painted_pdf(1)), {1}));
    ASSERT_TRUE(images);
    struct stat info {};
    ASSERT_EQ(::stat(dump.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat((dir_ / "dump").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    // The empty braces make a default directory_iterator, which marks the end of the range.
    std::vector<std::filesystem::path> files(std::filesystem::directory_iterator(dump), {});
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(files[0].filename().native().starts_with("page-0001-"));
    EXPECT_TRUE(files[0].filename().native().ends_with(".png"));
    ASSERT_EQ(::stat(files[0].c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(PdfExtraction, an_unwritable_debug_dump_is_logged_and_rendering_goes_on) {
    // A folder cannot be made below a regular file, even by root, so the dump fails whoever runs
    // the test.
    auto blocker = write("blocker", "a file, not a folder");
    ::setenv("VELKA_PDF_DEBUG_DIR", (blocker / "sub").c_str(), 1);
    CaptureSink sink("warn");
    auto images = run(render_pdf_pages(write("one.pdf", ::ingestion_pipeline::testing::painted_pdf(1)), {1}));
    ASSERT_TRUE(images);
    EXPECT_TRUE(sink.contains(Level::Warn, kTarget, "Failed to write debug screenshot to disk"));
    ::setenv("VELKA_PDF_DEBUG_DIR", "   ", 1);
    // A value of blanks alone counts as unset.
    EXPECT_FALSE(pdf_debug_dir());
}

}  // namespace
}  // namespace ingestion_pipeline::utils::pdf_ingestion

namespace ingestion_pipeline::utils::pdf_ingestion {
namespace {

// Fifty pages are still within the limit. Four pages to a request give twelve full batches and a
// last one of two: 50 / 4 rounded up is 13.
TEST_F(PdfExtraction, fifty_pages_are_rendered_and_transcribed_in_thirteen_batches) {
    auto text = extract(write("fifty.pdf", ::ingestion_pipeline::testing::painted_pdf(50)));
    ASSERT_TRUE(text) << text.error().display();
    EXPECT_EQ(model_.requests_to(fake_routes::kChat).size(), 13u);
}

}  // namespace
}  // namespace ingestion_pipeline::utils::pdf_ingestion
