// The ingestion form read from a streamed multipart body: texts, files in temporary files with
// their digests, the per-file limit, skipped parts, and no temporary file left after a refusal.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/storage/types/ingestion_params.hpp"
#include "piece_body.hpp"
#include "testing/run_sync.hpp"

namespace common::storage::types {
namespace {

namespace fs = std::filesystem;
namespace http = platform::http;
using http::testing::PieceBody;

// The boundary must stay the same as the one the part builders below write after two hyphens, or
// the reader finds no parts at all.
constexpr std::string_view kType = "multipart/form-data; boundary=B0und";
// Digest expected for the eleven bytes "hello world". It belongs to the text of the first test, so
// the two change together.
constexpr std::string_view kHelloSha = "b94d27b9934d3e08a52e52d7da7dabfac484efe37a5380ee9088f7ace2efcde9";

// The value goes in raw, without escaping, so it must not contain the delimiter line itself. This
// is also how the tests send empty values and broken UTF-8.
std::string text_part(std::string_view name, std::string_view value) {
    return "--B0und\r\nContent-Disposition: form-data; name=\"" + std::string(name) + "\"\r\n\r\n" + std::string(value) +
           "\r\n";
}

// A file_name of nullopt leaves the filename attribute out, while an empty one writes filename="",
// as a browser does for a file input nobody touched. The tests need both shapes, hence the
// optional.
std::string file_part(std::string_view name, std::optional<std::string_view> file_name, std::string_view bytes) {
    std::string head = "--B0und\r\nContent-Disposition: form-data; name=\"" + std::string(name) + "\"";
    if (file_name) head += "; filename=\"" + std::string(*file_name) + "\"";
    return head + "\r\nContent-Type: application/octet-stream\r\n\r\n" + std::string(bytes) + "\r\n";
}

// Each part already ends with a line break, so the closing delimiter can follow directly.
std::string form(std::initializer_list<std::string> parts) {
    std::string body;
    for (const auto& part : parts) body += part;
    return body + "--B0und--\r\n";
}

// Outcome of one read. Either params is set and status keeps its 200, or params is empty and
// status and refusal come from the error.
struct Read {
    std::optional<IngestionParams> params;
    unsigned status = 200;
    std::string refusal;
};

// Reads the body in pieces of 64 KiB, as a connection hands them over.
Read read(const std::string& body) {
    auto source = PieceBody::split(body, 64 * 1024);
    // The coroutine reaches body and source through the lambda's captures. The lambda is a
    // temporary that lives to the end of this statement, and so until run_sync has returned.
    return ::testing::run_sync([&]() -> asio::awaitable<Read> {
        auto request = http::testing::multipart_request(std::string(kType), source);
        // The limit for the whole body is 67108864 bytes, well above the 10000000 a single file
        // may have, so the big file in these tests meets the per-file limit and not this one.
        request->set_body_limit(64 * 1024 * 1024);
        auto params = co_await IngestionParams::from_multipart(*request);
        Read out;
        if (params) out.params.emplace(std::move(*params));
        else {
            out.status = static_cast<unsigned>(params.error().status());
            // An error without a fixed body gives an empty refusal, which the test for status 500
            // rules out.
            out.refusal = std::string(params.error().fixed_body().value_or(""));
        }
        co_return out;
    }());
}

std::string contents_of(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Temporary files go to a folder of the test's own, so other processes' files never count.
class IngestionForm : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the name it chose over the six X characters, so the pattern has to be a
        // writable array and not a pointer to a literal.
        char pattern[] = "/tmp/velka-uploads-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        folder_ = pattern;
        // The old value is copied into a string before setenv runs, because the pointer from
        // getenv may no longer hold it afterwards.
        if (const char* old = std::getenv("TMPDIR")) saved_ = old;
        ::setenv("TMPDIR", folder_.c_str(), 1);
    }
    void TearDown() override {
        // A variable that was not set before is removed again, not left behind as an empty one.
        if (saved_) ::setenv("TMPDIR", saved_->c_str(), 1);
        else ::unsetenv("TMPDIR");
        fs::remove_all(folder_);
    }
    // Counts the entries directly inside the folder, without going into subfolders.
    std::size_t temporary_files() const {
        return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder_), fs::directory_iterator()));
    }

private:
    fs::path folder_;
    // Empty when TMPDIR was not set before the test, which tells TearDown to unset it.
    std::optional<std::string> saved_;
};

TEST_F(IngestionForm, reads_texts_and_files_in_part_order) {
    auto got = read(form({text_part("content", "some text"), text_part("context", "ctx"), text_part("category", "cat"),
                          file_part("files", "a.txt", "hello world"), file_part("files", "b.bin", "")}));
    ASSERT_TRUE(got.params) << got.refusal;
    EXPECT_EQ(got.params->content, "some text");
    EXPECT_EQ(got.params->context, "ctx");
    EXPECT_EQ(got.params->category, "cat");
    ASSERT_EQ(got.params->files.size(), 2u);
    const auto& first = got.params->files[0];
    EXPECT_EQ(first.name, "files");
    EXPECT_EQ(first.file_name, "a.txt");
    EXPECT_EQ(first.content_type, "application/octet-stream");
    // The temporary file is read while got still holds the params, since dropping them removes it.
    EXPECT_EQ(contents_of(first.contents.path()), "hello world");
    EXPECT_EQ(first.contents.sha256(), kHelloSha);
    // A file with a name but no bytes still counts as a file, of size 0.
    EXPECT_EQ(got.params->files[1].contents.size(), 0u);
}

// The counts are byte lengths: "secret words" is 12, "cat" is 3 and "hello world" is 11. An absent
// content could be told from an empty one by the Some, while context and category are required and
// show a bare size.
TEST_F(IngestionForm, summary_gives_sizes_and_names_but_never_the_texts) {
    auto got = read(form({text_part("content", "secret words"), text_part("context", ""), text_part("category", "cat"),
                          file_part("files", "a.txt", "hello world")}));
    ASSERT_TRUE(got.params) << got.refusal;
    EXPECT_EQ(got.params->summary(),
              "IngestionParams { content: Some(12 bytes), context: 0 bytes, category: 3 bytes, files: [{ file_name: "
              "Some(\"a.txt\"), size: 11 }] }");
}

// Names match exactly, so "Files" and "file" are skipped just like the part with an empty name. An
// empty category is accepted because the part is there, while content, which was not sent, stays
// unset.
TEST_F(IngestionForm, keeps_the_last_of_repeated_texts_and_skips_other_parts) {
    auto got = read(form({text_part("context", "first"), text_part("context", "second"), text_part("category", ""),
                          text_part("Files", "x"), file_part("file", "f.txt", "x"), text_part("", "nameless")}));
    ASSERT_TRUE(got.params) << got.refusal;
    EXPECT_EQ(got.params->context, "second");
    EXPECT_EQ(got.params->category, "");
    EXPECT_FALSE(got.params->content);
    EXPECT_TRUE(got.params->files.empty());
}

// Of the three file parts the first two have neither a name nor bytes and are dropped. The third
// has no name either, but its five bytes make it a file.
TEST_F(IngestionForm, an_untouched_file_input_is_not_a_file_but_a_nameless_file_with_bytes_is) {
    auto got = read(form({text_part("context", "c"), text_part("category", "c"), file_part("files", "", ""),
                          file_part("files", std::nullopt, ""), file_part("files", std::nullopt, "bytes")}));
    ASSERT_TRUE(got.params) << got.refusal;
    ASSERT_EQ(got.params->files.size(), 1u);
    EXPECT_FALSE(got.params->files[0].file_name);
}

TEST_F(IngestionForm, accepts_a_file_of_exactly_the_limit_and_refuses_one_byte_more) {
    std::string exact(kUploadFileLimit, 'x');
    auto got = read(form({text_part("context", "c"), text_part("category", "c"), file_part("files", "big.bin", exact)}));
    ASSERT_TRUE(got.params) << got.refusal;
    EXPECT_EQ(got.params->files[0].contents.size(), kUploadFileLimit);
    // Dropping the params removes their temporary file, so the count below must be back at 0
    // before the second read starts.
    got.params.reset();

    EXPECT_EQ(temporary_files(), 0u);
    exact.push_back('x');
    // The small file comes first so that it is already read when the big one passes the limit, and
    // the refusal has to remove both. The form also lacks its required texts, yet the size is what
    // gets reported.
    got = read(form({file_part("files", "small.bin", "abc"), file_part("files", "big.bin", exact)}));
    EXPECT_EQ(got.status, 413u);
    EXPECT_EQ(got.refusal, "field 'files' is larger than 10000000 bytes");
    EXPECT_EQ(temporary_files(), 0u);
}

TEST_F(IngestionForm, refuses_missing_fields_after_the_whole_body_and_removes_its_files) {
    struct Case {
        std::string body;
        const char* refusal;
    };
    // The first two cases show that context is checked before category when both could be at fault
    // or the other is present. In the last one the byte C3 opens a two-byte character that never
    // ends, so the category is there but is not valid UTF-8.
    const Case cases[] = {
        {form({file_part("files", "a.txt", "abc")}), "field 'context' is required"},
        {form({text_part("category", "c")}), "field 'context' is required"},
        {form({text_part("context", "c"), file_part("files", "a.txt", "abc")}), "field 'category' is required"},
        {form({text_part("context", "c"), text_part("category", "caf\xC3")}),
         "field 'category' must be of type 'String': invalid utf-8 sequence"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.refusal);
        auto got = read(c.body);
        EXPECT_EQ(got.status, 400u);
        EXPECT_EQ(got.refusal, c.refusal);
        // The count is taken while got is still alive, so the files must be gone because the read
        // was refused and not because a result was destroyed.
        EXPECT_EQ(temporary_files(), 0u);
    }
}

// The variable points to a folder that does not exist, so making the file fails although the form
// itself is complete. TearDown uses folder_ and not the variable, so it still removes the right
// folder.
TEST_F(IngestionForm, a_temporary_file_that_cannot_be_made_refuses_with_500) {
    ::setenv("TMPDIR", "/nonexistent/velka-uploads", 1);
    auto got = read(form({text_part("context", "c"), text_part("category", "c"), file_part("files", "a.txt", "abc")}));
    EXPECT_EQ(got.status, 500u);
    EXPECT_FALSE(got.refusal.empty());
}

}  // namespace
}  // namespace common::storage::types
