// The temporary file of an upload: where it lies, how it fills, and that it never outlives its
// value.

#include "common/storage/types/uploaded_file.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace common::storage::types {
namespace {

namespace fs = std::filesystem;

// Opens the file anew by its path, so the result does not depend on the read position of the
// handle under test.
std::string content_of(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

TEST(NamedTempFile, lies_in_the_temporary_directory_and_is_removed_with_its_value) {
    fs::path path;
    {
        auto file = NamedTempFile::create();
        ASSERT_TRUE(file) << file.error().display();
        // Copied out of the inner scope so that the path can still be checked once the value that
        // owned the file is gone.
        path = file->path();
        EXPECT_EQ(path.parent_path(), fs::temp_directory_path());
        // Named after this process, so that a later start can tell a killed run's uploads.
        const std::string owned = std::string(kUploadPrefix) + std::to_string(::getpid()) + "-";
        EXPECT_TRUE(path.filename().native().starts_with(owned)) << path;
        // Six characters follow the dash, so a process id of 123 gives a name ten characters
        // longer than the prefix.
        EXPECT_EQ(path.filename().native().size(), owned.size() + 6) << path;
        EXPECT_TRUE(fs::exists(path));
        EXPECT_GE(file->handle(), 0);
    }
    EXPECT_FALSE(fs::exists(path));
}

TEST(NamedTempFile, moving_hands_the_file_over_without_removing_it) {
    auto file = NamedTempFile::create();
    ASSERT_TRUE(file);
    auto path = file->path();
    // Both objects are alive after this line, yet one owner remains. The file must outlast the
    // move and keep its path.
    NamedTempFile moved = std::move(*file);
    EXPECT_TRUE(fs::exists(path));
    EXPECT_EQ(moved.path(), path);

    auto other = NamedTempFile::create();
    ASSERT_TRUE(other);
    // Move assignment has two duties: the target's own file is removed, or it would be left behind
    // with no owner, and the incoming one is kept.
    auto replaced = other->path();
    *other = std::move(moved);
    EXPECT_FALSE(fs::exists(replaced));
    EXPECT_TRUE(fs::exists(path));
}

TEST(NamedTempFile, append_adds_at_the_end_and_leaves_the_handle_at_the_start) {
    auto file = NamedTempFile::create();
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->append("hello "));
    // An empty append must succeed and change nothing. The handle is back at the start after each
    // call, so the next append has to seek to the end first; otherwise "world" would overwrite
    // "hello".
    ASSERT_TRUE(file->append(""));
    ASSERT_TRUE(file->append("world"));
    EXPECT_EQ(content_of(file->path()), "hello world");
    char first[5];
    // Reads without seeking. Had the last append left the handle at the end, this would return 0
    // instead of 5.
    ASSERT_EQ(::read(file->handle(), first, sizeof first), 5);
    EXPECT_EQ(std::string(first, 5), "hello");
}

TEST(UploadedFile, debug_form_names_the_temporary_file_and_the_part_metadata) {
    auto file = NamedTempFile::create();
    ASSERT_TRUE(file);
    // Taken before the file is moved into the upload below.
    auto path = file->path().native();
    UploadedFile upload{std::move(*file), "files", "notes \"1\".txt", std::nullopt, {}};
    upload.headers.set("Content-Disposition", "form-data; name=files");
    // Quotes inside a value are escaped, and an absent content type prints as None while present
    // values are wrapped in Some.
    EXPECT_EQ(upload.debug(), "UploadedFile { contents: NamedTempFile(\"" + path +
                                  "\"), name: Some(\"files\"), file_name: Some(\"notes \\\"1\\\".txt\"), "
                                  "content_type: None, headers: {\"Content-Disposition\": \"form-data; name=files\"} }");
}

}  // namespace
}  // namespace common::storage::types
