/*
 * Drives apply_patch and make_patch with plain strings, so no file or database takes part. One
 * table pairs a text and a patch with either the patched text or a part of the failure message,
 * and so fixes how strictly positions, counts and line ends are checked. A second table holds
 * pairs of texts: make_patch turns each pair into a patch, apply_patch runs it on the old text,
 * and the outcome must equal the new text. The last two tests fix the exact output for one change
 * and for equal texts.
 */
#include <gtest/gtest.h>

#include "common/storage/migrations/patch.hpp"

namespace common::storage::migrations {
namespace {

// Each row sets exactly one of result and error. The test branches on result, so an empty expected
// text must be written as "" and not as nullptr.
struct PatchCase {
    const char* name;
    const char* text;
    const char* patch;
    const char* result;  // nullptr: the patch must fail
    const char* error;   // a part of the failure text
};

const PatchCase kPatchCases[] = {
    {"replaces a line", "a\nb\nc\n",
     "--- original\n+++ modified\n@@ -1,3 +1,3 @@\n a\n-b\n+B\n c\n", "a\nB\nc\n", nullptr},
    {"counts of one may be left out", "a\nb\nc\n",
     "--- original\n+++ modified\n@@ -2 +2 @@\n-b\n+B\n", "a\nB\nc\n", nullptr},
    {"inserts after a line with an empty old range", "a\nb\n",
     "--- original\n+++ modified\n@@ -1,0 +2,1 @@\n+x\n", "a\nx\nb\n", nullptr},
    {"inserts into an empty text", "",
     "--- original\n+++ modified\n@@ -0,0 +1,2 @@\n+a\n+b\n", "a\nb\n", nullptr},
    {"removes every line", "a\nb\n",
     "--- original\n+++ modified\n@@ -1,2 +0,0 @@\n-a\n-b\n", "", nullptr},
    {"applies several hunks in order", "1\n2\n3\n4\n5\n6\n7\n8\n9\n",
     "--- original\n+++ modified\n@@ -1,2 +1,2 @@\n-1\n+one\n 2\n@@ -8,2 +8,3 @@\n 8\n 9\n+10\n",
     "one\n2\n3\n4\n5\n6\n7\n8\n9\n10\n", nullptr},
    {"keeps a hunk's trailing text after @@", "a\nb\n",
     "--- original\n+++ modified\n@@ -1,2 +1,2 @@ DEFINE TABLE\n a\n-b\n+c\n", "a\nc\n", nullptr},
    {"adds a line feed to a last line without one", "a\nb",
     "--- original\n+++ modified\n@@ -2 +2 @@\n-b\n\\ No newline at end of file\n+b\n", "a\nb\n", nullptr},
    {"keeps a context line without line feed", "a\nb",
     "--- original\n+++ modified\n@@ -1,2 +1,3 @@\n a\n+x\n b\n\\ No newline at end of file\n", "a\nx\nb",
     nullptr},
    {"refuses a hunk whose context differs", "a\nb\nc\n",
     "--- original\n+++ modified\n@@ -1,3 +1,3 @@\n a\n-x\n+B\n c\n", nullptr, "does not match line 2"},
    {"refuses a hunk at a shifted position", "z\na\nb\n",
     "--- original\n+++ modified\n@@ -1,2 +1,2 @@\n a\n-b\n+B\n", nullptr, "does not match line 1"},
    {"refuses a hunk past the end of the text", "a\n",
     "--- original\n+++ modified\n@@ -3,1 +3,1 @@\n-c\n+C\n", nullptr, "ends at line 1"},
    {"refuses a line that has lost its line feed", "a\nb",
     "--- original\n+++ modified\n@@ -2 +2 @@\n-b\n+c\n", nullptr, "does not match line 2"},
    {"refuses a patch without headers", "a\n", "@@ -1 +1 @@\n-a\n+b\n", nullptr, "headers"},
    {"refuses a patch with headers only", "a\n", "--- original\n+++ modified\n", nullptr, "no hunk"},
    {"refuses a bad hunk header", "a\n", "--- original\n+++ modified\n@@ -x +1 @@\n-a\n+b\n", nullptr,
     "hunk header"},
    {"refuses a hunk shorter than its counts", "a\nb\n",
     "--- original\n+++ modified\n@@ -1,2 +1,2 @@\n a\n", nullptr, "fewer lines"},
    {"refuses a hunk longer than its counts", "a\nb\n",
     "--- original\n+++ modified\n@@ -1 +1 @@\n-a\n+A\n b\n", nullptr, "hunk header"},
    {"refuses an unprefixed line", "a\nb\n",
     "--- original\n+++ modified\n@@ -1,2 +1,2 @@\n a\nb\n", nullptr, "must begin with"},
    {"refuses an empty line inside a hunk", "a\n\nb\n",
     "--- original\n+++ modified\n@@ -1,3 +1,3 @@\n a\n\n-b\n+c\n", nullptr, "must begin with"},
    {"refuses overlapping hunks", "a\nb\nc\n",
     "--- original\n+++ modified\n@@ -2 +2 @@\n-b\n+B\n@@ -1 +1 @@\n-a\n+A\n", nullptr, "out of order"},
    {"refuses a new line number that disagrees", "a\nb\n",
     "--- original\n+++ modified\n@@ -2 +5 @@\n-b\n+B\n", nullptr, "new line number"},
    {"refuses a patch whose last line has no line feed", "a\n",
     "--- original\n+++ modified\n@@ -1 +1 @@\n-a\n+b", nullptr, "line feed"},
};

TEST(MigrationPatch, applies_unified_diffs_strictly) {
    for (const auto& row : kPatchCases) {
        SCOPED_TRACE(row.name);
        auto result = apply_patch(row.text, row.patch);
        if (row.result != nullptr) {
            ASSERT_TRUE(result.has_value()) << result.error().message;
            EXPECT_EQ(*result, row.result);
        } else {
            ASSERT_FALSE(result.has_value()) << *result;
            // Only a fragment is compared, so the wording around it may change without touching
            // the table.
            EXPECT_NE(result.error().message.find(row.error), std::string::npos) << result.error().message;
        }
    }
}

struct DiffCase {
    const char* name;
    const char* before;
    const char* after;
};

const DiffCase kDiffCases[] = {
    {"a changed line", "a\nb\nc\n", "a\nB\nc\n"},
    {"a block inserted in the middle of a long text",
     "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n11\n12\n", "1\n2\n3\n4\n5\n6\nx\ny\n7\n8\n9\n10\n11\n12\n"},
    {"changes far apart become two hunks", "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n11\n12\n13\n14\n15\n",
     "one\n2\n3\n4\n5\n6\n7\n8\n9\n10\n11\n12\n13\n14\nfifteen\n"},
    {"changes close together share a hunk", "1\n2\n3\n4\n5\n6\n7\n8\n", "1\nb\n3\n4\n5\n6\ng\n8\n"},
    {"from empty", "", "a\nb\n"},
    {"to empty", "a\nb\n", ""},
    {"a last line without line feed", "a\nb", "a\nc"},
    {"a line feed added at the end", "a\nb", "a\nb\n"},
    {"repeated lines", "x\nx\nx\ny\nx\n", "x\ny\nx\nx\nx\n"},
};

TEST(MigrationPatch, made_patches_reproduce_the_new_text) {
    for (const auto& row : kDiffCases) {
        SCOPED_TRACE(row.name);
        auto patch = make_patch(row.before, row.after);
        // Holds because the two texts differ in every row; equal ones give an empty patch.
        ASSERT_FALSE(patch.empty());
        EXPECT_TRUE(patch.starts_with("--- original\n+++ modified\n@@ -")) << patch;
        auto applied = apply_patch(row.before, patch);
        ASSERT_TRUE(applied.has_value()) << applied.error().message << "\n" << patch;
        EXPECT_EQ(*applied, row.after) << patch;
    }
}

TEST(MigrationPatch, writes_hunks_with_three_lines_of_context) {
    EXPECT_EQ(make_patch("1\n2\n3\n4\n5\n6\n7\n8\n9\n", "1\n2\n3\n4\nV\n6\n7\n8\n9\n"),
              "--- original\n+++ modified\n@@ -2,7 +2,7 @@\n 2\n 3\n 4\n-5\n+V\n 6\n 7\n 8\n");
}

TEST(MigrationPatch, equal_texts_need_no_patch) {
    EXPECT_EQ(make_patch("a\nb\n", "a\nb\n"), "");
}

}  // namespace
}  // namespace common::storage::migrations
