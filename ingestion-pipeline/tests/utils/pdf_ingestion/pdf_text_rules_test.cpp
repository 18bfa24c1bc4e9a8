/*
 * Pins the text rules of PDF ingestion at their edges: when extracted text is good enough to use,
 * how wrapped lines are reflowed, and which model answers count as refusals. The inputs sit on
 * either side of a threshold or pattern, so a small change of a limit or a comparison breaks a
 * test. The checks call pure text functions and share no state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include "ingestion_pipeline/utils/pdf_ingestion.hpp"

namespace ingestion_pipeline::utils::pdf_ingestion {
namespace {

// Repeats a 45-byte sentence past the wanted size, then cuts it: for 149 bytes, four copies make
// 180 and the tail is dropped.
std::string prose(std::size_t bytes) {
    std::string text;
    const std::string sentence = "The quick brown fox jumps over the lazy dog. ";
    while (text.size() < bytes) text += sentence;
    return text.substr(0, bytes);
}

TEST(UsablePdfText, needs_150_bytes_mostly_ascii_and_over_thirty_percent_letters) {
    EXPECT_FALSE(is_usable_pdf_text(prose(149)));
    EXPECT_TRUE(is_usable_pdf_text(prose(150)));
    // 70 % ASCII exactly passes the ASCII share: 140 ASCII letters and 60 Greek letters (2 bytes each).
    std::string mixed = std::string(140, 'a');
    // The share counts characters, not bytes: 140 of 200 characters is 70 %, while 140 of 260
    // bytes would be about 54 % and fail.
    for (int i = 0; i < 60; ++i) mixed += "\xCE\xB1";
    EXPECT_TRUE(is_usable_pdf_text(mixed));
    std::string greek;
    // Long enough and made of letters throughout, so the missing ASCII is what rejects it.
    for (int i = 0; i < 200; ++i) greek += "\xCE\xB1";
    EXPECT_FALSE(is_usable_pdf_text(greek));
    // Letters at exactly 30 % fail.
    std::string digits = std::string(60, 'a') + std::string(140, '1');
    EXPECT_FALSE(is_usable_pdf_text(digits));
    // 61 letters in 200 characters is 30.5 %, the first count above the limit at this length.
    std::string more = std::string(61, 'a') + std::string(139, '1');
    EXPECT_TRUE(is_usable_pdf_text(more));
}

struct CleanCase {
    const char* input;
    const char* output;
};
// Near misses sit beside real Markdown: digits need a dot to stand apart (3.5 does, 12 does not),
// a table row needs a closing bar, and a fence needs three backticks.
constexpr CleanCase kCleanCases[] = {
    {"first line\nsecond line\n\nnext", "first line second line\n\nnext"},
    {"# Heading\nbody line", "# Heading\n\nbody line"},
    {"a\n1. item\nb", "a\n\n1. item\n\nb"},
    {"a\n3.5 metres\nb", "a\n\n3.5 metres\n\nb"},
    {"a\n12 apples\nb", "a 12 apples b"},
    {"a\n|b\nc", "a |b c"},
    {"a\n| b |\nc", "a\n\n| b |\n\nc"},
    {"a\n``x\nb", "a ``x b"},
    {"a\n```\nb", "a\n\n```\n\nb"},
    {"a\r\nb\r\n\r\nc\r\n", "a b\n\nc"},
    {"  lead  \n\t trail\t", "lead trail"},
    {"* one\n- two\n> three\n~ four\n+-five", "* one\n\n- two\n\n> three\n\n~ four\n\n+-five"},
    {"\n\n  \n", ""},
};

TEST(CleanPdfText, joins_wrapped_lines_and_keeps_markdown_lines_apart) {
    for (const auto& c : kCleanCases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(clean_pdf_text(c.input), c.output);
    }
}

TEST(NormalizePdfMarkdown, removes_every_carriage_return_then_reflows) {
    // The carriage return inside a word vanishes without leaving a space, so the halves join
    // again.
    EXPECT_EQ(normalize_pdf_markdown("\n  wo\rrd one\nword two\r\n\r\n# H\r  "), "word one word two\n\n# H");
}

TEST(LowQualityAnswer, only_empty_answers_and_short_refusals) {
    EXPECT_TRUE(is_low_quality_response(" \n\t "));
    EXPECT_TRUE(is_low_quality_response("I cannot view images."));
    EXPECT_TRUE(is_low_quality_response("Sorry, I am UNABLE TO read this."));
    // Near spellings of the refusal phrases do not match.
    EXPECT_FALSE(is_low_quality_response("I can not say; unable-to is fine"));
    // Contains "cannot" but is well over 200 bytes, so length saves a real page that happens to
    // use a refusal word.
    std::string long_text = "# Manual\n\nThe valve cannot be opened while the pump runs. " + std::string(200, 'x');
    EXPECT_FALSE(is_low_quality_response(long_text));
    EXPECT_FALSE(is_low_quality_response("# Title\n\nA fine page."));
}

}  // namespace
}  // namespace ingestion_pipeline::utils::pdf_ingestion
