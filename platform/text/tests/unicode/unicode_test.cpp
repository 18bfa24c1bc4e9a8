/*
 * Checks the code point helpers, white space trimming, debug quoting and control detection on
 * small UTF-8 samples. Most tests run a local table of inputs and expected outputs. The samples
 * sit on the edges where bytes and characters differ, or where a character class begins or ends.
 */
#include "platform/text/unicode.hpp"

#include <gtest/gtest.h>

namespace platform::text {
namespace {

TEST(CodePoints, counts_characters_not_bytes) {
    EXPECT_EQ(code_point_count(""), 0u);
    EXPECT_EQ(code_point_count("abc"), 3u);
    EXPECT_EQ(code_point_count("h\xC3\xA9llo"), 5u);
    // The four bytes of the emoji count as one, and "x" makes two.
    EXPECT_EQ(code_point_count("\xF0\x9F\x98\x80x"), 2u);
    EXPECT_EQ(code_point_count("a\xFF"), 2u) << "a bad byte counts as one";
}

TEST(CodePoints, first_code_points_never_cut_inside_one) {
    // Two characters take three bytes here, since é needs two.
    EXPECT_EQ(first_code_points("h\xC3\xA9llo", 2), "h\xC3\xA9");
    EXPECT_EQ(first_code_points("abc", 10), "abc");
    EXPECT_EQ(first_code_points("abc", 0), "");
}

TEST(CodePoints, first_code_points_within_bytes_stops_before_a_character_that_would_pass_them) {
    struct Case { const char* text; std::size_t count; std::size_t bytes; const char* out; };
    // The columns are text, character limit, byte limit and result, and whichever limit is reached
    // first decides. In the third row 5 bytes leave room for one three-byte character, so the
    // result has 3 bytes.
    constexpr Case kCases[] = {
        {"h\xC3\xA9llo", 10, 2, "h"},                   // the é would end at byte 3
        {"h\xC3\xA9llo", 10, 3, "h\xC3\xA9"},
        {"\xE4\xB8\xAD\xE6\x96\x87", 10, 5, "\xE4\xB8\xAD"},  // never half a CJK character
        {"abcdef", 2, 10, "ab"},                          // the count still bounds
        {"abc", 10, 0, ""},
    };
    for (const auto& c : kCases) EXPECT_EQ(first_code_points(c.text, c.count, c.bytes), c.out) << c.text;
}

TEST(WhiteSpace, trims_unicode_white_space_at_both_ends_only) {
    struct Case { const char* in; const char* out; };
    // "a" is a hex digit, so it needs its own literal after an escape such as \xA0.
    constexpr Case kCases[] = {
        {"  a b  ", "a b"},
        {"\n\t a\n", "a"},
        {"\xC2\xA0" "a" "\xE3\x80\x80", "a"},  // no-break space and ideographic space
        {"\xE2\x80\x8B" "a", "\xE2\x80\x8B" "a"},  // a zero-width space is no White_Space
        {"   ", ""},
        {"", ""},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(trim_white_space(c.in), c.out);
    }
}

TEST(DebugQuote, escapes_like_a_debug_string) {
    struct Case { const char* in; const char* out; };
    // The precomposed é and the apostrophe stay as they are, while quotes, backslashes, controls,
    // the no-break space, the line separator and a lone combining mark are escaped.
    constexpr Case kCases[] = {
        {"from a talk", "\"from a talk\""},
        {"say \"hi\"\\ now\n", "\"say \\\"hi\\\"\\\\ now\\n\""},
        {"a\xC2\xA0" "b", "\"a\\u{a0}b\""},
        {"caf\xC3\xA9 it's", "\"caf\xC3\xA9 it's\""},
        {"e\xCC\x81", "\"e\\u{301}\""},  // a combining mark extends its grapheme
        {"\x01\r\t", "\"\\u{1}\\r\\t\""},
        {"\xE2\x80\xA8", "\"\\u{2028}\""},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(debug_quote(c.in), c.out);
    }
    // This case cannot go in the table: a const char* would end at the NUL and read as empty, so
    // the length is given explicitly.
    EXPECT_EQ(debug_quote(std::string_view("\0", 1)), "\"\\0\"");
}

TEST(Controls, are_c0_del_and_c1_only) {
    // These are the edges of the three ranges, with U+0085 inside C1. The next test takes their
    // neighbours U+0020, U+007E and U+00A0. The cast makes a failure print the number.
    for (char32_t c : {U'\0', U'\x1F', U'\x7F', U'\x80', U'\x85', U'\x9F'}) EXPECT_TRUE(is_control(c)) << int(c);
    for (char32_t c : {U' ', U'~', U'\u00A0', U'\u200B', U'\uFFFD'}) EXPECT_FALSE(is_control(c)) << int(c);
}

}  // namespace
}  // namespace platform::text
