/*
 * Checks an embedded fixture folder through its listing and its lookup by path.
 */
#include <gtest/gtest.h>

#include "testing_embed_fixture.hpp"

TEST(Embed, files_are_listed_by_relative_path_in_order) {
    auto files = testing::fixture::files();
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0].path, "a.txt");
    EXPECT_EQ(files[1].path, "sub/b.bin");
}

TEST(Embed, bytes_are_exact_including_nul_and_high_bytes) {
    const auto* text = testing::fixture::find("a.txt");
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->bytes, "alpha\n");
    const auto* binary = testing::fixture::find("sub/b.bin");
    ASSERT_NE(binary, nullptr);
    // The literal is split because "b" would be read as a hex digit of \x01. The length 9 keeps
    // the leading NUL from ending the text.
    EXPECT_EQ(binary->bytes, std::string_view("\x00\x01" "binary\xff", 9));
}

TEST(Embed, unknown_path_is_not_found) {
    EXPECT_EQ(testing::fixture::find("missing.txt"), nullptr);
    EXPECT_EQ(testing::fixture::find("sub"), nullptr);
}
