/*
 * Checks the UTF-8 decoder, encoder and validator against each other. A table drives the strict
 * and the replacing decoder over the same bytes, a round trip covers both ends of the encoded
 * lengths, and the last test puts bad bytes at different places in a text.
 */
#include "platform/text/utf8.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/text/unicode.hpp"

namespace platform::text::utf8 {
namespace {

struct DecodeCase {
    std::string_view bytes;
    std::optional<char32_t> first;  // none: the first byte starts no well-formed sequence
    std::size_t length;             // bytes the first value takes when there is one
};

// The NUL row needs its explicit length, since a view made from the bare literal would be empty.
const DecodeCase kDecodeCases[] = {
    {"a", U'a', 1},
    {std::string_view("\0", 1), U'\0', 1},
    {"\xC3\xA9", U'\u00E9', 2},
    {"\xE2\x82\xAC", U'\u20AC', 3},
    {"\xF0\x9F\x98\x80", U'\U0001F600', 4},
    {"\xF4\x8F\xBF\xBF", U'\U0010FFFF', 4},
    {"\xC3", std::nullopt, 0},              // cut short
    {"\xE2\x82z", std::nullopt, 0},         // continuation missing
    {"\xC0\xAF", std::nullopt, 0},          // overlong
    {"\xE0\x80\xAF", std::nullopt, 0},      // overlong
    {"\xED\xA0\x80", std::nullopt, 0},      // surrogate
    {"\xF4\x90\x80\x80", std::nullopt, 0},  // beyond U+10FFFF
    {"\x80", std::nullopt, 0},              // a lone continuation byte
    {"\xFF", std::nullopt, 0},
};

TEST(Utf8, decodes_well_formed_sequences_and_refuses_the_rest) {
    for (const auto& row : kDecodeCases) {
        SCOPED_TRACE(debug_quote(row.bytes));
        std::size_t at = 0;
        // A refusal leaves the position untouched, which is why the refused rows carry length 0.
        EXPECT_EQ(decode(row.bytes, at), row.first);
        EXPECT_EQ(at, row.length);
        std::size_t replaced_at = 0;
        EXPECT_EQ(decode_or_replacement(row.bytes, replaced_at), row.first.value_or(kReplacementCharacter));
        EXPECT_EQ(replaced_at, row.first ? row.length : 1) << "an ill-formed byte is passed alone";
        // This equivalence holds because a well-formed row contains one value and nothing after
        // it.
        EXPECT_EQ(is_valid(row.bytes), row.first.has_value());
    }
}

TEST(Utf8, encodes_every_length_and_reads_back_the_same_values) {
    const std::vector<char32_t> values{U'\0', U'~', U'\u0080', U'\u07FF', U'\u0800', U'\uFFFD', U'\U00010000',
                                       U'\U0010FFFF'};
    std::string text;
    for (char32_t c : values) append(text, c);
    EXPECT_EQ(text.size(), 1 + 1 + 2 + 2 + 3 + 3 + 4 + 4);
    std::vector<char32_t> read;
    // The decoder moves the position itself, by at least one byte, so the loop ends.
    for (std::size_t at = 0; at < text.size();) read.push_back(decode_or_replacement(text, at));
    EXPECT_EQ(read, values);
    // U+FFFD is among the values and is also what a failed decode yields, so only this check rules
    // out ill-formed output.
    EXPECT_TRUE(is_valid(text));
}

TEST(Utf8, a_text_with_one_bad_byte_anywhere_is_not_valid) {
    EXPECT_TRUE(is_valid(""));
    EXPECT_FALSE(is_valid("caf\xC3"));
    // The literal is split because c, a and f are hex digits and would be read into the escape.
    EXPECT_FALSE(is_valid("\xC3" "caf"));
    EXPECT_FALSE(is_valid("ab\xED\xBF\xBF" "cd"));
}

}  // namespace
}  // namespace platform::text::utf8
