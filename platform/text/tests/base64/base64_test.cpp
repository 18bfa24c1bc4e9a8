/*
 * Checks base64 in both directions against one table of pairs, then checks that malformed text is
 * refused.
 */
#include <gtest/gtest.h>

#include "platform/text/base64.hpp"

namespace platform::text {
namespace {

struct Base64Case {
    std::string_view bytes;
    std::string_view text;
};
// The last row pins "/" for value 63: FF FE 3F splits into 63, 63, 56, 63, which reads "//4/".
constexpr Base64Case kCases[] = {
    {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"\xff\xfe\x3f", "//4/"},
};

TEST(Base64, encodes_and_decodes_the_standard_alphabet_with_padding) {
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(base64_encode(c.bytes), c.text);
        auto decoded = base64_decode(c.text);
        ASSERT_TRUE(decoded);
        EXPECT_EQ(*decoded, c.bytes);
    }
}

TEST(Base64, refuses_text_outside_the_alphabet_or_badly_padded) {
    // In order: a short group, a foreign character, data after a padded group, six bits that
    // cannot fill a byte, the URL-safe "-", and data after "=".
    for (std::string_view bad : {"Zg=", "Zm9v!A==", "Zg==Zm9v", "Z===", "Zm-v", "Zm=v"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(base64_decode(bad));
    }
}

}  // namespace
}  // namespace platform::text
