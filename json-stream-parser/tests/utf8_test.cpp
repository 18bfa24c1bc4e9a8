/*
 * Table-driven check of UTF-8 decoding: each row pairs input bytes with the code points that
 * repeated next_char calls must give, and malformed bytes must each turn into one replacement
 * character.
 */
#include <gtest/gtest.h>

#include <string_view>
#include <vector>

#include "json_stream_parser/utf8.hpp"

namespace json_stream_parser {
namespace {

struct Utf8Case {
    std::string_view bytes;
    std::vector<char32_t> chars;
};

// A decoder that swallowed a whole bad sequence would fail here: E2 82 followed by z expects two
// replacements and then z, so z is not lost. The row with a NUL passes its length, since a view
// made from the bare literal would end at the NUL.
const Utf8Case kUtf8Cases[] = {
    {"ab", {U'a', U'b'}},
    {"\xC3\xA9", {U'\u00E9'}},
    {"\xE2\x82\xAC", {U'\u20AC'}},
    {"\xF0\x9F\x98\x80", {U'\U0001F600'}},
    {"\xC3", {kReplacementCharacter}},                                  // cut short
    {"\xC0\xAF", {kReplacementCharacter, kReplacementCharacter}},       // overlong
    {"\xED\xA0\x80", {kReplacementCharacter, kReplacementCharacter, kReplacementCharacter}},  // surrogate
    {"\xF4\x90\x80\x80", {kReplacementCharacter, kReplacementCharacter, kReplacementCharacter,
                          kReplacementCharacter}},                      // beyond U+10FFFF
    {"\x80z", {kReplacementCharacter, U'z'}},
    {"\xE2\x82z", {kReplacementCharacter, kReplacementCharacter, U'z'}},
    {std::string_view("\0x", 2), {U'\0', U'x'}},
};

TEST(Utf8, reads_scalar_values_and_replaces_malformed_bytes) {
    for (const auto& row : kUtf8Cases) {
        SCOPED_TRACE(::testing::PrintToString(std::string(row.bytes)));
        std::vector<char32_t> chars;
        // The loop has no increment because next_char moves pos itself, so it must advance on
        // malformed input too or the loop would not end.
        for (std::size_t pos = 0; pos < row.bytes.size();) chars.push_back(next_char(row.bytes, pos));
        EXPECT_EQ(chars, row.chars);
    }
}

}  // namespace
}  // namespace json_stream_parser
