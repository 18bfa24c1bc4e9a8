/*
 * Runs the file store against a real directory. A location such as u/f/a.txt is checked, escaped
 * and mapped to a path below the base directory; put writes there, get streams the content back in
 * pieces, delete removes a folder, and list turns names back into locations. The fixture gives
 * each test its own scratch folder but leaves the base uncreated, since several tests check when
 * it appears. run_sync drives the coroutines to their end, except in the concurrency test, which
 * runs two on one io_context.
 */
#include "common/storage/store.hpp"

#include <unistd.h>

#include <fstream>
#include <random>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "testing/full_disk.hpp"
#include "testing/run_sync.hpp"

namespace common::storage::store {
namespace {

namespace fs = std::filesystem;
using ::testing::run_sync;

// A file that cannot be opened reads as an empty string, so this alone does not prove that a file
// exists.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Takes the stream over and reads it to its end. next() gives an empty optional at the end,
// otherwise a piece or an error, hence the two levels of dereference. The pieces pointer may be
// null when the count is not wanted.
std::string read_all(ByteStream stream, std::size_t* pieces = nullptr) {
    std::string all;
    // The coroutine reaches the locals through this lambda's captures, so the lambda needs a name
    // and must live until run_sync is done.
    auto body = [&]() -> asio::awaitable<std::optional<StoreError>> {
        while (auto piece = co_await stream.next()) {
            if (!*piece) co_return piece->error();
            EXPECT_LE((*piece)->size(), ByteStream::kPieceSize);
            all += **piece;
            if (pieces) ++*pieces;
        }
        co_return std::nullopt;
    };
    auto failure = run_sync(body());
    EXPECT_FALSE(failure) << failure->display();
    return all;
}

// Sorted, since directory iteration has no fixed order. Only direct children are listed, so a
// leftover temporary file beside an object shows up.
std::vector<std::string> entries(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

class Store : public ::testing::Test {
protected:
    void SetUp() override {
        scratch_ = fs::temp_directory_path() / ("velka-store-" + std::to_string(std::random_device{}()));
        fs::create_directories(scratch_);
        config_.data_dir = (scratch_ / "data").string();
    }
    void TearDown() override { fs::remove_all(scratch_); }

    fs::path base() const { return scratch_ / "data"; }

    fs::path scratch_;
    AppConfig config_;
};

// Paths are compared element by element without normalising: ./data keeps its dot, and for an
// empty data_dir the expected value is cwd itself, not cwd / "", which would end in a separator
// and differ.
TEST(BaseDir, resolves_data_dir_against_the_working_directory) {
    const fs::path cwd = fs::current_path();
    struct Case {
        const char* data_dir;
        fs::path expected;
    };
    const Case cases[] = {
        {"/srv/velka", "/srv/velka"},
        {"/", "/"},
        {"data", cwd / "data"},
        {"./data", cwd / "./data"},
        {"nested/dir", cwd / "nested/dir"},
        {"", cwd},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.data_dir);
        AppConfig config;
        config.data_dir = c.data_dir;
        EXPECT_EQ(resolve_base_dir(config), c.expected);
    }
}

TEST(BaseDir, falls_back_to_dot_when_the_working_directory_is_gone) {
    const fs::path cwd = fs::current_path();
    fs::path doomed = fs::temp_directory_path() / ("velka-gone-" + std::to_string(std::random_device{}()));
    fs::create_directories(doomed);
    ASSERT_EQ(::chdir(doomed.c_str()), 0);
    // Linux lets a process remove its own working directory. Looking that directory up fails
    // afterwards, which is the state under test.
    fs::remove(doomed);
    AppConfig config;
    config.data_dir = "data";
    auto resolved = resolve_base_dir(config);
    // The working directory belongs to the whole process, so it is restored before the check and
    // before later tests.
    ASSERT_EQ(::chdir(cwd.c_str()), 0);
    EXPECT_EQ(resolved, fs::path("./data"));
}

// An escaped byte becomes % and two upper-case hex digits: # is 0x23 and gives %23, a line feed
// gives %0A. The percent sign is escaped too, so a/%2E becomes a/%252E and cannot be confused with
// an escaped dot. Spaces and non-ASCII bytes stay as they are, and a segment of three dots is an
// ordinary name.
TEST_F(Store, maps_locations_to_escaped_names_below_the_base) {
    struct Case {
        const char* location;
        const char* relative;
    };
    const Case cases[] = {
        {"u1/f1/report.pdf", "u1/f1/report.pdf"},
        {"u1/f1/photo.j#pg", "u1/f1/photo.j%23pg"},
        {"a/100%", "a/100%25"},
        {"a/q?x*y", "a/q%3Fx%2Ay"},
        {"a/<tag>|\"q\"", "a/%3Ctag%3E%7C%22q%22"},
        {"a/[x]^`{y}~", "a/%5Bx%5D%5E%60%7By%7D%7E"},
        {"a/line\nbreak\x7f", "a/line%0Abreak%7F"},
        {"a/%2E", "a/%252E"},
        {"a/...", "a/..."},
        {"a/spaced name.txt", "a/spaced name.txt"},
        {"a/Zürich.txt", "a/Zürich.txt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.location);
        auto path = disk_path_for(c.location, config_);
        ASSERT_TRUE(path) << path.error().display();
        EXPECT_EQ(*path, base() / c.relative);
    }
}

// Refusal goes by the form of the segments, not by where the path would end: ./a and a/.. do not
// leave the base and are refused too. So are an empty location, a leading slash, an empty segment
// as in a//b or a/, and a backslash.
constexpr const char* kRefusedLocations[] = {
    "", "/etc/passwd", "/", "a//b", "a/", "./a", "a/./b", "a/..", "..", "../outside", "a/../../b", "a\\b", "..\\x", "a/b\\..",
};

TEST_F(Store, refuses_locations_that_could_leave_the_base_before_touching_the_disk) {
    for (const char* location : kRefusedLocations) {
        SCOPED_TRACE(location);
        auto mapped = disk_path_for(location, config_);
        ASSERT_FALSE(mapped);
        EXPECT_EQ(mapped.error().kind, StoreError::Kind::InvalidPath);

        auto put = run_sync(put_bytes_at(location, "x", config_));
        ASSERT_FALSE(put);
        EXPECT_EQ(put.error().kind, StoreError::Kind::InvalidPath);
        auto got = run_sync(get_stream_at(location, config_));
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().kind, StoreError::Kind::InvalidPath);
        auto deleted = run_sync(delete_prefix_at(location, config_));
        ASSERT_FALSE(deleted);
        EXPECT_EQ(deleted.error().kind, StoreError::Kind::InvalidPath);
        // The base does not exist at the start, so this shows that the location is checked before
        // the directory is created.
        EXPECT_FALSE(fs::exists(base())) << "the base directory was created for a refused location";
    }
}

TEST_F(Store, names_the_location_and_reason_when_refusing) {
    auto refused = disk_path_for("a/../b", config_);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "Invalid object location \"a/../b\": the location has a \"..\" segment");
}

TEST_F(Store, put_creates_base_and_folders_and_replaces_content_in_one_step) {
    ASSERT_TRUE(run_sync(put_bytes_at("user/file/a.txt", "first version", config_)));
    EXPECT_EQ(read_file(base() / "user/file/a.txt"), "first version");
    // The second content is shorter on purpose: writing over the old file without truncating it
    // would leave "secondversion".
    ASSERT_TRUE(run_sync(put_bytes_at("user/file/a.txt", "second", config_)));
    EXPECT_EQ(read_file(base() / "user/file/a.txt"), "second");
    EXPECT_EQ(entries(base() / "user/file"), std::vector<std::string>{"a.txt"}) << "a temporary file was left";
}

// Put and disk_path_for must escape alike, or code that opens files through disk_path_for would
// miss what put stored.
TEST_F(Store, stored_name_is_the_name_readers_find) {
    ASSERT_TRUE(run_sync(put_bytes_at("user/file/photo.j#pg", "jpeg bytes", config_)));
    EXPECT_TRUE(fs::exists(base() / "user/file/photo.j%23pg"));
    auto path = disk_path_for("user/file/photo.j#pg", config_);
    ASSERT_TRUE(path);
    EXPECT_EQ(read_file(*path), "jpeg bytes");
}

// A regular file cannot take the place of a folder, so the put fails at its target. The listing
// shows that no temporary file stays behind.
TEST_F(Store, put_failure_leaves_the_target_untouched) {
    ASSERT_TRUE(run_sync(put_bytes_at("user/file/a.txt", "kept", config_)));
    fs::create_directories(base() / "user/file/dir.txt");  // a folder where the file should go
    auto put = run_sync(put_bytes_at("user/file/dir.txt", "x", config_));
    ASSERT_FALSE(put);
    EXPECT_EQ(put.error().kind, StoreError::Kind::Generic);
    EXPECT_EQ(entries(base() / "user/file"), (std::vector<std::string>{"a.txt", "dir.txt"}));
    EXPECT_EQ(read_file(base() / "user/file/a.txt"), "kept");
}

TEST_F(Store, put_file_copies_a_file_of_many_pieces_and_leaves_the_source) {
    std::string content;
    for (int i = 0; i < 300000; ++i) content += static_cast<char>('a' + i % 26);
    auto source = scratch_ / "upload.bin";
    // The temporary stream is closed at the end of this statement, so the content is written out
    // before the put reads it.
    std::ofstream(source, std::ios::binary) << content;
    ASSERT_TRUE(run_sync(put_file_at("u/f/copy.bin", source, config_)));
    EXPECT_EQ(read_file(base() / "u/f/copy.bin"), content);
    EXPECT_EQ(read_file(source), content);
    EXPECT_EQ(entries(base() / "u/f"), std::vector<std::string>{"copy.bin"}) << "a temporary file was left";
}

TEST_F(Store, put_file_of_a_missing_source_stores_nothing_and_keeps_the_old_content) {
    ASSERT_TRUE(run_sync(put_bytes_at("u/f/a.txt", "kept", config_)));
    auto put = run_sync(put_file_at("u/f/a.txt", scratch_ / "missing.bin", config_));
    ASSERT_FALSE(put);
    EXPECT_EQ(put.error().kind, StoreError::Kind::Generic);
    EXPECT_EQ(entries(base() / "u/f"), std::vector<std::string>{"a.txt"});
    EXPECT_EQ(read_file(base() / "u/f/a.txt"), "kept");
}

// A put that the disk refuses part-way leaves the tree below the base as it found it: the folders
// it made go, those that held anything before stay with their content.
TEST_F(Store, a_put_refused_by_a_full_disk_takes_back_only_the_empty_folders_it_made) {
    struct Case {
        const char* name;
        std::vector<std::string> stored_before;
        const char* location;
    };
    const Case cases[] = {
        {"a new user", {}, "u/new/big.bin"},
        {"a user with another file", {"u/old/a.txt"}, "u/new/big.bin"},
        {"the folder of another object", {"u/f/a.txt"}, "u/f/big.bin"},
    };
    const std::string big(300000, 'x');
    auto source = scratch_ / "upload.bin";
    std::ofstream(source, std::ios::binary) << big;
    for (const auto& c : cases) {
        for (bool from_file : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (from_file ? ", from a file" : ", from bytes"));
            // Each combination starts from an empty base. The source file lies outside the base
            // and survives this.
            fs::remove_all(base());
            fs::create_directories(base());
            for (const auto& location : c.stored_before) ASSERT_TRUE(run_sync(put_bytes_at(location, "kept", config_)));
            const auto before = ::testing::tree_below(base());
            // Declared outside the block so that the full disk is gone before the checks read the
            // tree and the next round writes.
            StoreResult<void> put;
            {
                ::testing::FullDisk full(64 * 1024);
                put = from_file ? run_sync(put_file_at(c.location, source, config_))
                                : run_sync(put_bytes_at(c.location, big, config_));
            }
            ASSERT_FALSE(put);
            EXPECT_EQ(put.error().kind, StoreError::Kind::Generic);
            // For a new user both u and u/new must go; with u/old/a.txt stored only u/new goes;
            // with u/f/a.txt stored no folder is new.
            EXPECT_EQ(::testing::tree_below(base()), before);
            for (const auto& location : c.stored_before) EXPECT_EQ(read_file(base() / location), "kept");
        }
    }
}

TEST_F(Store, streams_large_objects_in_pieces) {
    std::string content;
    for (int i = 0; i < 300000; ++i) content += static_cast<char>('a' + i % 26);
    ASSERT_TRUE(run_sync(put_bytes_at("u/f/big.bin", content, config_)));
    auto stream = run_sync(get_stream_at("u/f/big.bin", config_));
    ASSERT_TRUE(stream) << stream.error().display();
    std::size_t pieces = 0;
    EXPECT_EQ(read_all(std::move(*stream), &pieces), content);
    // An object read whole would arrive as one piece and fail here.
    EXPECT_GE(pieces, 5u);
}

// The end comes at the first next(), without a zero-length piece before it.
TEST_F(Store, streams_an_empty_object_as_no_pieces) {
    ASSERT_TRUE(run_sync(put_bytes_at("u/f/empty", "", config_)));
    auto stream = run_sync(get_stream_at("u/f/empty", config_));
    ASSERT_TRUE(stream);
    std::size_t pieces = 0;
    EXPECT_EQ(read_all(std::move(*stream), &pieces), "");
    EXPECT_EQ(pieces, 0u);
}

TEST_F(Store, get_of_a_missing_object_fails_before_any_piece_and_creates_the_base) {
    // The order counts: in the first round nothing exists, and the end of that round creates the
    // folder u, which the second round then asks for as an object.
    for (const char* location : {"never/written.txt", "u"}) {
        SCOPED_TRACE(location);
        auto stream = run_sync(get_stream_at(location, config_));
        ASSERT_FALSE(stream);
        EXPECT_EQ(stream.error().kind, StoreError::Kind::NotFound);
        EXPECT_TRUE(stream.error().display().starts_with(std::string("Object at location ") + location + " not found: "))
            << stream.error().display();
        EXPECT_TRUE(fs::is_directory(base()));
        fs::create_directories(base() / "u");  // a folder is not an object either
    }
}

TEST_F(Store, delete_prefix_removes_the_file_folder_and_keeps_the_user_folder) {
    ASSERT_TRUE(run_sync(put_bytes_at("user/f1/a.txt", "a", config_)));
    ASSERT_TRUE(run_sync(put_bytes_at("user/f1/sub/b.txt", "b", config_)));
    ASSERT_TRUE(run_sync(put_bytes_at("user/f2/c.txt", "c", config_)));
    ASSERT_TRUE(run_sync(put_bytes_at("user/f10/d.txt", "d", config_)));
    // The prefix is matched by whole segments: user/f1 takes sub/b.txt with it but leaves
    // user/f10, although the text begins alike.
    auto deleted = run_sync(delete_prefix_at("user/f1", config_));
    ASSERT_TRUE(deleted) << deleted.error().display();
    EXPECT_EQ(entries(base() / "user"), (std::vector<std::string>{"f10", "f2"}));

    ASSERT_TRUE(run_sync(delete_prefix_at("user/f2", config_)));
    ASSERT_TRUE(run_sync(delete_prefix_at("user/f10", config_)));
    EXPECT_TRUE(fs::is_directory(base() / "user"));
    EXPECT_TRUE(entries(base() / "user").empty());
}

// Deleting nothing counts as success, so a delete may be repeated.
TEST_F(Store, delete_prefix_with_nothing_stored_succeeds_and_creates_the_base) {
    auto deleted = run_sync(delete_prefix_at("nobody/nothing", config_));
    EXPECT_TRUE(deleted);
    EXPECT_TRUE(fs::is_directory(base()));
}

TEST_F(Store, delete_prefix_never_follows_a_link_out_of_its_folder) {
    fs::path outside = scratch_ / "outside";
    fs::create_directories(outside);
    std::ofstream(outside / "precious.txt") << "keep me";
    ASSERT_TRUE(run_sync(put_bytes_at("user/f1/a.txt", "a", config_)));
    // The link sits below the base but leads out of it. The text of the location is well formed,
    // so the refusal has to come from looking at the disk.
    fs::create_directory_symlink(outside, base() / "user/linked");

    auto deleted = run_sync(delete_prefix_at("user/linked", config_));
    ASSERT_FALSE(deleted);
    EXPECT_EQ(deleted.error().kind, StoreError::Kind::InvalidPath);
    EXPECT_EQ(read_file(outside / "precious.txt"), "keep me");

    // A link inside the folder is removed as a link; what it points at stays.
    fs::create_symlink(outside / "precious.txt", base() / "user/f1/link.txt");
    ASSERT_TRUE(run_sync(delete_prefix_at("user/f1", config_)));
    EXPECT_FALSE(fs::exists(base() / "user/f1"));
    EXPECT_EQ(read_file(outside / "precious.txt"), "keep me");
}

// A regular file blocks the path, so creating the directory fails even for root, which missing
// permissions would not ensure.
TEST_F(Store, reports_a_base_that_cannot_be_created_as_local_file_system_failure) {
    std::ofstream(scratch_ / "blocker") << "a file in the way";
    config_.data_dir = (scratch_ / "blocker" / "data").string();
    auto put = run_sync(put_bytes_at("u/f/a", "x", config_));
    ASSERT_FALSE(put);
    EXPECT_EQ(put.error().kind, StoreError::Kind::Generic);
    EXPECT_TRUE(put.error().display().starts_with("Generic LocalFileSystem error: Unable to create directory "))
        << put.error().display();
}

// list walks subfolders and undoes the escaping: photo.j%23pg on disk comes back as photo.j#pg. A
// stored name cannot hold a raw #, as put writes it as %23; that sets the temporary file
// half-written#0123 apart, and it is left out.
TEST_F(Store, lists_objects_below_a_prefix_by_location) {
    ASSERT_TRUE(run_sync(put_bytes_at("u/f/photo.j#pg", "1", config_)));
    ASSERT_TRUE(run_sync(put_bytes_at("u/f/deep/x.txt", "2", config_)));
    std::ofstream(base() / "u/f/half-written#0123") << "temporary";
    auto store = run_sync(build_store_root(config_));
    ASSERT_TRUE(store);
    auto listed = run_sync((*store)->list("u/f"));
    ASSERT_TRUE(listed);
    std::sort(listed->begin(), listed->end());
    EXPECT_EQ(*listed, (std::vector<std::string>{"u/f/deep/x.txt", "u/f/photo.j#pg"}));
}

TEST_F(Store, concurrent_puts_leave_one_whole_content) {
    std::string one(200000, '1'), two(200000, '2');
    asio::io_context io;
    int done = 0;
    // The content is taken by value so that it lives in the coroutine's own frame. The lambda must
    // outlive io.run(), because both coroutines use its captures.
    auto put = [&](std::string content) -> asio::awaitable<void> {
        auto stored = co_await put_bytes_at("u/f/same", std::move(content), config_);
        EXPECT_TRUE(stored);
        ++done;
    };
    asio::co_spawn(io, put(one), asio::detached);
    asio::co_spawn(io, put(two), asio::detached);
    io.run();
    EXPECT_EQ(done, 2);
    auto content = read_file(base() / "u/f/same");
    // Either put may finish last, but ones and twos must not be mixed.
    EXPECT_TRUE(content == one || content == two);
    EXPECT_EQ(entries(base() / "u/f"), std::vector<std::string>{"same"});
}

// Works on the text alone and accepts what disk_path_for refuses: /c gives an empty parent and a/
// an empty name, so callers must expect either part to be empty.
TEST(SplitObjectPath, splits_at_the_last_separator) {
    struct Case {
        const char* path;
        const char* parent;
        const char* name;
    };
    const Case cases[] = {
        {"a/b/c", "a/b", "c"},
        {"/c", "", "c"},
        {"a/", "a", ""},
        {"user/uuid/file.pdf", "user/uuid", "file.pdf"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto split = split_object_path(c.path);
        ASSERT_TRUE(split);
        EXPECT_EQ(split->first, c.parent);
        EXPECT_EQ(split->second, c.name);
    }
}

TEST(SplitObjectPath, fails_without_a_separator) {
    auto split = split_object_path("abc");
    ASSERT_FALSE(split);
    EXPECT_EQ(split.error().display(), "Object path has no separator: abc");
    // Converting to AppError puts "General error: " in front and keeps the store's own text.
    AppError wrapped = split.error();
    EXPECT_EQ(wrapped.display(), "General error: Object path has no separator: abc");
}

}  // namespace
}  // namespace common::storage::store
