/*
 * Checks how text is cut into chunks under a desired and a maximum size, both counted in code
 * points. Inputs are generated with exact lengths, so each expected count follows from arithmetic
 * on those lengths. Where no exact chunks are pinned, expect_well_formed checks the bounds, and
 * some tests also join the chunks again to show that no text was lost or reordered.
 */
#include "platform/text/splitter.hpp"
#include "platform/text/unicode.hpp"

#include <gtest/gtest.h>

#include <string>

namespace platform::text {
namespace {

// The desired size comes first, then the maximum.
constexpr ChunkSizes kDefault{500, 1999};

std::string repeat(std::string_view piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

// A paragraph of exactly `chars` ASCII characters made of short sentences.
std::string paragraph(std::size_t chars) {
    // chars has to be at least 1, because back() needs a character to overwrite.
    std::string out;
    while (out.size() < chars) out += "Word word. ";
    out.resize(chars);
    // The cut may fall inside a word or on a space. Ending in "." keeps the length exact and
    // leaves no trailing white space to trim, so chunks can be compared with the whole paragraph.
    out.back() = '.';
    return out;
}

void expect_well_formed(const std::vector<std::string>& chunks, std::size_t max) {
    for (const auto& chunk : chunks) {
        EXPECT_FALSE(chunk.empty());
        EXPECT_LE(code_point_count(chunk), max);
    }
}

TEST(SplitIntoChunks, empty_and_whitespace_texts_give_no_chunk) {
    EXPECT_TRUE(split_into_chunks("", kDefault).empty());
    EXPECT_TRUE(split_into_chunks(" \n\t\r\n  ", kDefault).empty());
}

TEST(SplitIntoChunks, a_short_text_is_one_trimmed_chunk) {
    auto text = " " + paragraph(300) + "\n";
    auto chunks = split_into_chunks(text, kDefault);
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_EQ(chunks[0], paragraph(300));
}

TEST(SplitIntoChunks, two_small_paragraphs_stay_together) {
    // 400 + 2 + 400 is 802: above the desired 500 but below 1999, and the blank line between the
    // paragraphs counts.
    auto text = paragraph(400) + "\n\n" + paragraph(400);
    auto chunks = split_into_chunks(text, kDefault);
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_EQ(code_point_count(chunks[0]), 802u);
}

TEST(SplitIntoChunks, paragraphs_that_do_not_fit_together_are_one_chunk_each) {
    // Two of these would need 1500 + 2 + 1500 = 3002 characters, above the maximum. The line
    // breaks between them belong to no chunk.
    auto text = paragraph(1500) + "\n\n" + paragraph(1500) + "\n\n" + paragraph(1500);
    auto chunks = split_into_chunks(text, kDefault);
    ASSERT_EQ(chunks.size(), 3u);
    for (const auto& chunk : chunks) EXPECT_EQ(chunk, paragraph(1500));
}

TEST(SplitIntoChunks, a_long_word_is_cut_at_characters) {
    auto text = repeat("a", 5000);
    auto chunks = split_into_chunks(text, kDefault);
    expect_well_formed(chunks, 1999);
    // With no white space in the text, nothing may be trimmed, so plain joining has to give back
    // all 5000 characters.
    std::string joined;
    for (const auto& chunk : chunks) joined += chunk;
    EXPECT_EQ(joined, text);
}

TEST(SplitIntoChunks, sizes_count_characters_not_bytes) {
    // Exactly at the maximum in characters but 3998 in bytes, so counting bytes would split it.
    auto text = repeat("\xC3\xA9", 1999);  // é, two bytes each
    auto chunks = split_into_chunks(text, kDefault);
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_EQ(chunks[0].size(), 3998u);
}

TEST(SplitIntoChunks, a_maximum_below_the_desired_size_is_the_desired_size) {
    auto text = repeat("b", 1200);
    // The maximum of 499 is raised to 500, and 1200 characters need at least three chunks of that
    // size.
    auto chunks = split_into_chunks(text, {500, 499});
    expect_well_formed(chunks, 500);
    EXPECT_EQ(chunks.size(), 3u);
}

TEST(SplitIntoChunks, sentences_are_merged_towards_the_desired_size_in_text_order) {
    std::string text;
    for (int i = 0; i < 100; ++i) text += "Sentence number " + std::to_string(i) + " says a little more here. ";
    auto chunks = split_into_chunks(text, kDefault);
    expect_well_formed(chunks, 1999);
    // The text has 4390 characters and would fit in three chunks of up to 1999, so a fourth shows
    // that chunks are not simply filled to the maximum.
    ASSERT_GT(chunks.size(), 3u);
    std::string joined;
    for (const auto& chunk : chunks) {
        EXPECT_TRUE(chunk.ends_with(".")) << "cut at a sentence end: " << chunk;
        // The space between sentences is trimmed at each cut, so it is put back here. The text
        // itself ends in a space, which makes the last chunk match too.
        joined += chunk + " ";
    }
    EXPECT_EQ(joined, text);
}

TEST(SplitIntoChunks, longer_line_break_runs_are_preferred) {
    // Each half is 900 + 1 + 900 = 1801 characters and fits, so the only cut falls at the run of
    // three breaks and the single breaks stay inside the chunks.
    auto text = paragraph(900) + "\n" + paragraph(900) + "\n\n\n" + paragraph(900) + "\n" + paragraph(900);
    auto chunks = split_into_chunks(text, kDefault);
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_EQ(chunks[0], paragraph(900) + "\n" + paragraph(900));
    EXPECT_EQ(chunks[1], paragraph(900) + "\n" + paragraph(900));
}

}  // namespace
}  // namespace platform::text
