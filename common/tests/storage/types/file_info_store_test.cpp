// File records on the real engine with object storage in a temporary data directory: storing an
// upload once per owner and digest, racing identical uploads, loading and deleting.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/storage/db.hpp"
#include "common/storage/store.hpp"
#include "common/storage/types/file_info.hpp"
#include "platform/log/testing.hpp"
#include "testing/database.hpp"
#include "testing/full_disk.hpp"

namespace common::storage::types {
namespace {

namespace fs = std::filesystem;
using error::FileError;
using platform::log::Level;
using platform::log::testing::CaptureSink;

// Puts uploads through FileInfo::make and checks the returned record, the rows of the file table
// and the files on disk against one another. upload() builds the temporary file that make takes
// over, store() runs both steps with the fixture's database and config_, and all_files, disk_path
// and files_below read back what was left. SetUp has to give config_ its temporary data directory
// before a test stores anything, and TearDown removes that directory with all it holds. A second
// fixture at the end adds a client with a short timeout, so that a record can commit after make
// has stopped waiting for the answer.
constexpr std::string_view kTarget = "common::storage::types::file_info";
constexpr std::string_view kHelloSha = "b94d27b9934d3e08a52e52d7da7dabfac484efe37a5380ee9088f7ace2efcde9";
constexpr std::string_view kEmptySha = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// The bytes go into a real temporary file, and its handle moves into the result. A test that wants
// to know whether that file is gone must therefore read contents.path() before it passes the
// upload on. A name of nullopt stands for an upload whose metadata has no file name, which differs
// from an empty name.
UploadedFile upload(std::string_view bytes, std::optional<std::string> name) {
    auto contents = NamedTempFile::create();
    EXPECT_TRUE(contents);
    EXPECT_TRUE(contents->append(bytes));
    return UploadedFile{std::move(*contents), "files", std::move(name), "text/plain", {}};
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Every regular file below a folder, relative to it.
std::vector<std::string> files_below(const fs::path& folder) {
    std::vector<std::string> out;
    // A folder that was not created counts as one without files. The iterator below would throw on
    // a missing path.
    if (!fs::exists(folder)) return out;
    // Folders are left out, so an empty result still allows empty folders. Tests that care about
    // leftover folders check for them separately.
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (entry.is_regular_file()) out.push_back(fs::relative(entry.path(), folder).native());
    // Directory iteration has no defined order, so the sort makes results comparable between runs.
    std::ranges::sort(out);
    return out;
}

class FileStorage : public testing::database::DatabaseTest {
protected:
    bool migrated() const override { return true; }

    void SetUp() override {
        DatabaseTest::SetUp();
        // mkdtemp writes the chosen name over the six X characters, so this has to be a writable
        // array, and the directory's name is read from it after the call.
        char pattern[] = "/tmp/velka-files-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        data_dir_ = pattern;
        config_.data_dir = data_dir_.native();
    }
    void TearDown() override { fs::remove_all(data_dir_); }

    // Uses config_ as it stands at the moment of the call, so a test can redirect later uploads by
    // changing config_.data_dir. Tests that need the temporary file's path or a log sink around
    // the call use FileInfo::make directly.
    std::expected<FileInfo, FileError> store(std::string_view bytes, std::optional<std::string> name,
                                            std::string user_id = "user-1") {
        return run(FileInfo::make(upload(bytes, std::move(name)), db(), std::move(user_id), config_));
    }

    // Reads the whole table with no filter on the owner, so a stray record of another user shows
    // up too. A failed read gives an empty list but also records a test failure, so a test that
    // expects no records cannot pass because of it.
    std::vector<FileInfo> all_files() {
        auto answer = run(db().query("SELECT * FROM file ORDER BY created_at;"));
        auto rows = take_all<FileInfo>(answer, 0);
        EXPECT_TRUE(rows) << rows.error().debug();
        return rows ? *rows : std::vector<FileInfo>{};
    }

    // A record's path is relative to the data directory. It is resolved here by the store's own
    // function with the current config_, so the tests look where the store would look.
    fs::path disk_path(const FileInfo& file) {
        auto path = store::disk_path_for(file.path, config_);
        EXPECT_TRUE(path);
        return path ? *path : fs::path();
    }

    // Kept apart from config_.data_dir because one test points the latter elsewhere, and TearDown
    // must still remove the directory made in SetUp.
    fs::path data_dir_;
    utils::config::AppConfig config_;
};

TEST_F(FileStorage, stores_a_new_upload_under_owner_id_and_sanitised_name) {
    CaptureSink sink;
    auto contents = upload("hello world", "my notes.txt");
    // Taken before the move below, after which the upload belongs to make.
    auto temporary = contents.contents.path();
    auto stored = run(FileInfo::make(std::move(contents), db(), "user-1", config_));
    ASSERT_TRUE(stored) << stored.error().debug();

    EXPECT_EQ(stored->id.size(), 36u);
    // The location is owner, id and cleaned name joined by "/". The space in "my notes.txt"
    // becomes "_" here, while file_name in the next check keeps the name as the user gave it.
    EXPECT_EQ(stored->path, "user-1/" + stored->id + "/my_notes.txt");
    EXPECT_EQ(stored->file_name, "my notes.txt");
    EXPECT_EQ(stored->mime_type, "text/plain");
    EXPECT_EQ(stored->sha256, kHelloSha);
    EXPECT_EQ(stored->user_id, "user-1");
    EXPECT_EQ(stored->created_at, stored->updated_at);
    EXPECT_EQ(read_file(disk_path(*stored)), "hello world");
    // make uses up the temporary file: once the object is stored, no second copy of the bytes
    // remains.
    EXPECT_FALSE(fs::exists(temporary));
    EXPECT_TRUE(sink.contains(Level::Info, kTarget, "Persisting to object location: " + stored->path));

    // The record given back by make must equal the one read from the database, so make may not
    // return values that storing would change.
    auto loaded = run(FileInfo::get_by_id(stored->id, db()));
    ASSERT_TRUE(loaded) << loaded.error().debug();
    EXPECT_EQ(*loaded, *stored);
}

TEST_F(FileStorage, same_bytes_from_one_user_give_the_first_record_and_write_nothing) {
    auto first = store("hello world", "first.txt");
    ASSERT_TRUE(first) << first.error().debug();
    CaptureSink sink;
    auto contents = upload("hello world", "second.md");
    auto temporary = contents.contents.path();
    auto second = run(FileInfo::make(std::move(contents), db(), "user-1", config_));
    ASSERT_TRUE(second) << second.error().debug();

    EXPECT_EQ(*second, *first);
    // The second upload's own name is dropped. The caller gets the first record unchanged and must
    // not expect "second.md" in it.
    EXPECT_EQ(second->file_name, "first.txt");
    EXPECT_TRUE(sink.contains(Level::Info, kTarget, "File already exists with SHA256: " + std::string(kHelloSha)));
    EXPECT_EQ(sink.count(Level::Info, kTarget, "Persisting to object location: user-1/" + second->id + "/second.md"), 0u);
    EXPECT_FALSE(fs::exists(temporary));
    EXPECT_EQ(all_files().size(), 1u);
    // One record could still hide a second object on disk, so the files are counted as well.
    EXPECT_EQ(files_below(data_dir_).size(), 1u);
}

TEST_F(FileStorage, same_bytes_uploaded_by_two_users_can_both_be_stored) {
    auto mine = store("hello world", "a.txt", "user-1");
    ASSERT_TRUE(mine) << mine.error().debug();
    auto theirs = store("hello world", "b.txt", "user-2");
    ASSERT_TRUE(theirs) << theirs.error().debug();

    // The digest alone does not identify a record; owner and digest together do. Matching on the
    // digest alone would hand user-2 a record that belongs to user-1.
    EXPECT_NE(theirs->id, mine->id);
    EXPECT_EQ(theirs->user_id, "user-2");
    EXPECT_EQ(theirs->path, "user-2/" + theirs->id + "/b.txt");
    EXPECT_EQ(theirs->sha256, mine->sha256);
    EXPECT_EQ(all_files().size(), 2u);
    EXPECT_EQ(read_file(disk_path(*mine)), "hello world");
    EXPECT_EQ(read_file(disk_path(*theirs)), "hello world");

    // Each user's later upload of the bytes finds that user's own record.
    auto again = store("hello world", "c.txt", "user-2");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->id, theirs->id);
}

// Two identical uploads of one user at once (two files of one submission). The engine lets two
// concurrent creates past the unique index now and then, so the second upload must wait for the
// first and then find its record.
TEST_F(FileStorage, racing_identical_uploads_end_with_one_record_and_one_object) {
    // bytes is taken by value so that the coroutine owns its copy for as long as both uploads run.
    // The names differ on purpose: identical content has to be enough for the two to meet.
    auto race = [&](std::string bytes) -> asio::awaitable<std::pair<std::expected<FileInfo, FileError>, std::expected<FileInfo, FileError>>> {
        auto executor = co_await asio::this_coro::executor;
        // With asio::deferred nothing runs yet. Both operations start when the group is waited on,
        // which is what puts them in flight together; awaiting the first one here would make them
        // run in turn.
        auto first = asio::co_spawn(executor, FileInfo::make(upload(bytes, "one.txt"), db(), "user-1", config_), asio::deferred);
        auto second = asio::co_spawn(executor, FileInfo::make(upload(bytes, "two.txt"), db(), "user-1", config_), asio::deferred);
        auto group = asio::experimental::make_parallel_group(std::move(first), std::move(second));
        // wait_for_all lets both uploads finish, where another condition could cancel the slower
        // one. The result holds the order of completion, then an exception pointer and a value for
        // each upload.
        auto [order, e1, r1, e2, r2] = co_await group.async_wait(asio::experimental::wait_for_all(), asio::deferred);
        co_return std::pair{std::move(r1), std::move(r2)};
    };
    CaptureSink sink;
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE(round);
        // The sink outlives the rounds, so it is emptied to make the count of log messages below
        // belong to this round alone.
        sink.clear();
        // Each round needs bytes not stored before. With repeated bytes, later rounds would find
        // the old record at once and there would be no race.
        std::string bytes = "round " + std::to_string(round);
        auto [one, two] = run(race(bytes));
        ASSERT_TRUE(one) << one.error().debug();
        ASSERT_TRUE(two) << two.error().debug();
        EXPECT_EQ(one->id, two->id);
        auto user_dir = data_dir_ / "user-1";
        std::size_t objects = 0;
        // Earlier rounds left their objects under the same user folder, so files are counted by
        // content: the comparison adds 1 for a file holding this round's bytes and 0 for others.
        for (const auto& name : files_below(user_dir)) objects += read_file(user_dir / name) == bytes;
        EXPECT_EQ(objects, 1u);
        EXPECT_TRUE(fs::exists(disk_path(*one)));
        std::size_t persisted = 0;
        for (const auto& event : sink.events())
            persisted += event.message.starts_with("Persisting to object location: ");
        // One message means that one upload got as far as writing. Counting objects alone would
        // miss a second object that was written and then removed.
        EXPECT_EQ(persisted, 1u);
    }
    // Eight rounds of two uploads each give 8 records, not 16.
    EXPECT_EQ(all_files().size(), 8u);
}

TEST_F(FileStorage, an_upload_without_file_name_fails_before_anything_is_written) {
    auto contents = upload("hello world", std::nullopt);
    auto temporary = contents.contents.path();
    auto stored = run(FileInfo::make(std::move(contents), db(), "user-1", config_));
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error().kind(), FileError::Kind::MissingFileName);
    EXPECT_EQ(stored.error().display(), "File name missing in metadata");
    // The temporary file goes away on failure too, so a refused upload leaves nothing for the
    // caller to clean up.
    EXPECT_FALSE(fs::exists(temporary));
    EXPECT_TRUE(all_files().empty());
    EXPECT_TRUE(files_below(data_dir_).empty());
}

// Object locations have no empty or "." segment, so such a name cannot be stored; the caller
// gets the store's refusal and nothing is left behind.
TEST_F(FileStorage, a_name_that_sanitises_to_no_usable_segment_is_refused_and_leaves_nothing) {
    for (const char* name : {"", "."}) {
        SCOPED_TRACE(name);
        auto stored = store("hello world", name);
        ASSERT_FALSE(stored);
        EXPECT_EQ(stored.error().kind(), FileError::Kind::ObjectStore);
        EXPECT_NE(stored.error().display().find("Invalid object location"), std::string::npos)
            << stored.error().display();
    }
    EXPECT_TRUE(all_files().empty());
    EXPECT_TRUE(files_below(data_dir_).empty());
}

TEST_F(FileStorage, an_empty_file_is_stored_with_the_digest_of_empty_input) {
    auto stored = store("", "empty.txt");
    ASSERT_TRUE(stored) << stored.error().debug();
    EXPECT_EQ(stored->sha256, kEmptySha);
    EXPECT_EQ(read_file(disk_path(*stored)), "");
}

TEST_F(FileStorage, the_digest_kept_while_writing_pieces_is_the_digest_of_the_whole_file) {
    auto contents = upload("hello", "pieces.txt");
    // upload() has already written "hello", so this is a second append: 5 bytes and then 6 make
    // the 11 checked below. The digest has to carry on from the first piece and not start anew.
    ASSERT_TRUE(contents.contents.append(" world"));
    EXPECT_EQ(contents.contents.size(), 11u);
    auto stored = run(FileInfo::make(std::move(contents), db(), "user-1", config_));
    ASSERT_TRUE(stored) << stored.error().debug();
    EXPECT_EQ(stored->sha256, kHelloSha);
    EXPECT_EQ(read_file(disk_path(*stored)), "hello world");
}

TEST_F(FileStorage, a_file_larger_than_one_piece_is_copied_whole) {
    // Three full pieces and 17 bytes more, so the copy has to loop and also handle a short last
    // piece.
    std::string bytes(3 * store::ByteStream::kPieceSize + 17, '\0');
    // 7 and 251 share no factor, so the values run through all of 0 to 250 before they repeat: 0,
    // 7, 14 and so on, with i = 36 giving 252 % 251 = 1. Such a pattern helps to show pieces that
    // were swapped or written twice, which constant bytes would hide.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 % 251);
    auto stored = store(bytes, "large.bin");
    ASSERT_TRUE(stored) << stored.error().debug();
    EXPECT_EQ(read_file(disk_path(*stored)), bytes);
}

TEST_F(FileStorage, a_record_the_database_refuses_leaves_no_object_behind) {
    // Redefines the field so that the database itself rejects this one name. The upload is
    // otherwise valid, so the failure comes when the record is created.
    auto refused = run(db().query("DEFINE FIELD OVERWRITE file_name ON file TYPE string ASSERT $value != 'refused.txt';"));
    ASSERT_TRUE(expect_ok(refused, 0)) << expect_ok(refused, 0).error().debug();
    auto stored = store("hello world", "refused.txt");
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error().kind(), FileError::Kind::SurrealError);
    EXPECT_TRUE(all_files().empty());
    EXPECT_TRUE(files_below(data_dir_).empty());
    // is_empty throws for a missing path, so this also shows that the user folder exists. The
    // object was written before the record was refused, and then its own id folder was removed,
    // which files_below could not tell because it skips folders.
    EXPECT_TRUE(fs::is_empty(data_dir_ / "user-1"));
}

TEST_F(FileStorage, an_unwritable_store_fails_with_object_store_and_creates_no_record) {
    // No folder can be created below a regular file, whatever rights the test runs with, whereas
    // permission bits would not stop root. The temporary stream closes at the end of the
    // statement, so the file is in place before the upload.
    std::ofstream(data_dir_ / "blocker") << "a file where the data folder should be";
    config_.data_dir = (data_dir_ / "blocker").native();
    auto stored = store("hello world", "a.txt");
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error().kind(), FileError::Kind::ObjectStore);
    EXPECT_TRUE(all_files().empty());
}

// The form's refusal of an upload for a full disk (repeated, as a user tries again) leaves
// neither a record nor a folder, and the files stored before keep theirs.
TEST_F(FileStorage, uploads_refused_for_a_full_disk_leave_no_folder_and_keep_what_was_stored) {
    for (bool stored_before : {false, true}) {
        SCOPED_TRACE(stored_before ? "beside a stored file" : "the user's first file");
        // Both rounds share one fixture, so the directory is emptied and made again to start each
        // from the same state.
        fs::remove_all(data_dir_);
        fs::create_directories(data_dir_);
        if (stored_before) ASSERT_TRUE(store("hello world", "kept.txt"));
        // Taken after the optional first file, so the comparison at the end covers both what must
        // stay and what must not appear.
        const auto before = ::testing::tree_below(data_dir_);
        const auto records = all_files().size();
        for (int attempt = 0; attempt < 4; ++attempt) {
            // The temporary file is written before the limit below applies. Its 300000 bytes are
            // far more than 64 * 1024 = 65536, so the refusal has to come while make stores the
            // object, not while the test prepares it.
            auto contents = upload(std::string(300000, 'x'), "big.bin");
            // Declared outside the block so that the result outlives the limit, which ends with
            // the block. The checks then run without it.
            std::expected<FileInfo, FileError> refused;
            {
                ::testing::FullDisk full(64 * 1024);
                refused = run(FileInfo::make(std::move(contents), db(), "user-1", config_));
            }
            ASSERT_FALSE(refused);
            EXPECT_EQ(refused.error().kind(), FileError::Kind::ObjectStore);
        }
        // Compared after all four attempts, so leftovers that pile up from one try to the next
        // would show here.
        EXPECT_EQ(::testing::tree_below(data_dir_), before);
        EXPECT_EQ(all_files().size(), records);
    }
}

TEST_F(FileStorage, get_by_id_of_an_unknown_id_is_file_not_found) {
    auto loaded = run(FileInfo::get_by_id("no-such-file", db()));
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().kind(), FileError::Kind::FileNotFound);
    EXPECT_EQ(loaded.error().display(), "File not found for UUID: no-such-file");
}

TEST_F(FileStorage, delete_by_id_removes_the_file_folder_then_the_record_and_keeps_the_user_folder) {
    auto stored = store("hello world", "a.txt");
    ASSERT_TRUE(stored);
    // Different bytes, so this is a second record and not the first one again, and it lies in the
    // same user folder that the deletion must spare.
    auto kept = store("other bytes", "b.txt");
    ASSERT_TRUE(kept);
    CaptureSink sink;
    auto deleted = run(FileInfo::delete_by_id(stored->id, "user-1", db(), config_));
    ASSERT_TRUE(deleted) << deleted.error().debug();

    // The whole id folder must be gone, not just the file in it.
    EXPECT_FALSE(fs::exists(data_dir_ / "user-1" / stored->id));
    EXPECT_TRUE(fs::exists(disk_path(*kept)));
    EXPECT_EQ(all_files(), std::vector<FileInfo>{*kept});
    EXPECT_TRUE(sink.contains(Level::Info, kTarget,
                              "Removed object prefix user-1/" + stored->id + " and its contents via object_store"));
}

TEST_F(FileStorage, delete_by_id_leaves_missing_and_other_users_files_alone) {
    auto theirs = store("hello world", "a.txt", "user-2");
    ASSERT_TRUE(theirs);
    // Two cases that should change nothing: an id with no record, and an existing record asked for
    // by someone who does not own it.
    for (const auto& [id, user] : {std::pair{std::string("no-such-file"), "user-1"}, std::pair{theirs->id, "user-1"}}) {
        SCOPED_TRACE(id);
        auto deleted = run(FileInfo::delete_by_id(id, user, db(), config_));
        // Both count as success, so a caller cannot conclude from the result that something was
        // deleted.
        ASSERT_TRUE(deleted) << deleted.error().debug();
    }
    EXPECT_EQ(all_files(), std::vector<FileInfo>{*theirs});
    EXPECT_EQ(read_file(disk_path(*theirs)), "hello world");
}

TEST_F(FileStorage, delete_by_id_of_a_path_without_separator_fails_and_keeps_the_record) {
    auto record = new_uuid_v4();
    // Stored directly as a record, because make builds its paths with separators. "flat" has no
    // folder part, so there is no prefix that could be removed.
    FileInfo odd{record, utc_now(), utc_now(), std::string(kHelloSha), "flat", "flat", "text/plain", "user-1"};
    auto item = odd;
    ASSERT_TRUE(run(db().store_item(std::move(item))));
    auto deleted = run(FileInfo::delete_by_id(record, "user-1", db(), config_));
    ASSERT_FALSE(deleted);
    EXPECT_EQ(deleted.error().kind(), AppError::Kind::General);
    EXPECT_NE(deleted.error().display().find("Object path has no separator: flat"), std::string::npos)
        << deleted.error().display();
    // The failure comes before the record is removed. The record still names the object, so
    // deleting the record first would lose track of it.
    EXPECT_EQ(all_files().size(), 1u);
}

}  // namespace
}  // namespace common::storage::types

namespace common::storage::types {
namespace {

// A commit slower than the client waits for: the record lands after its answer was given up.
class SlowFileCommit : public FileStorage {
protected:
    void SetUp() override {
        FileStorage::SetUp();
        open(testing::database::Transport::WebSocket);
        // The second client has to work in the very namespace and database of this test, so the
        // open session is asked for both. The two statements answer at index 0 and 1.
        auto where = run(db().query("RETURN session::ns(); RETURN session::db();"));
        auto ns = statement_value(where, 0);
        auto database = statement_value(where, 1);
        ASSERT_TRUE(ns && database && (*ns)->as_text() && (*database)->as_text());
        auto address = testing::database::address(testing::database::Transport::WebSocket);
        ASSERT_TRUE(address) << address.error();
        platform::surreal::ClientOptions impatient;
        // Shorter than the 1500 ms that the event below sleeps, so the wait for a record's
        // creation ends about 800 ms too early. Requests that create no file record are not slowed
        // and can still be answered in time.
        impatient.request_timeout = std::chrono::milliseconds(700);
        auto client = run(platform::surreal::Client::open(testing::database::executor(), *address,
                                                          testing::database::root(), *(*ns)->as_text(),
                                                          *(*database)->as_text(), impatient));
        ASSERT_TRUE(client) << client.error().message;
        impatient_db_.emplace(std::move(*client));
        // The event runs as part of the statement that creates the record and so holds back its
        // commit. Its condition limits it to creations, which leaves look-ups and other changes at
        // normal speed.
        auto slowed = run(db().query(
            "DEFINE EVENT slow_commit ON TABLE file WHEN $event = 'CREATE' THEN { sleep(1500ms); };"));
        ASSERT_TRUE(expect_ok(slowed, 0)) << expect_ok(slowed, 0).error().debug();
    }

    // Optional because it can be built only once SetUp knows the address, namespace and database.
    // db() remains the patient client and is used to look at the outcome.
    std::optional<db::SurrealDbClient> impatient_db_;
};

TEST_F(SlowFileCommit, a_record_committed_after_its_answer_timed_out_keeps_its_object) {
    // Whether the look-up after the lost answer already sees the record or not, the object stays.
    auto started = std::chrono::steady_clock::now();
    auto stored = run(FileInfo::make(upload("hello world", "slow.txt"), *impatient_db_, "user-1", config_));
    // A return before 700 ms would mean that the creation failed for another reason, and the case
    // under test would not have happened.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(700))
        << "the answer to the record's creation was waited for in vain";
    // The record may commit after make has returned, so the table is polled every 50 ms. The 20
    // seconds are a limit for a slow machine, not an expected duration.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (all_files().empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto files = all_files();
    ASSERT_EQ(files.size(), 1u) << "the record committed all the same";
    // Either answer is accepted: an error, or the record found by the later look-up. In the second
    // case it must be the committed one.
    if (stored) EXPECT_EQ(stored->id, files[0].id);
    EXPECT_TRUE(fs::exists(disk_path(files[0]))) << "the committed record does not point at nothing";
    // Goes through the patient client and finds the committed record. That makes no new record, so
    // the slow event does not fire.
    auto again = store("hello world", "again.txt");
    ASSERT_TRUE(again) << again.error().debug();
    EXPECT_EQ(again->id, files[0].id);
    EXPECT_EQ(read_file(disk_path(*again)), "hello world");
}

TEST_F(FileStorage, an_upload_whose_record_lost_its_object_stores_the_bytes_again) {
    auto first = store("hello world", "hello.txt");
    ASSERT_TRUE(first);
    // Removes the file alone; the record stays and now points at nothing.
    fs::remove(disk_path(*first));
    auto again = store("hello world", "hello again.txt");
    ASSERT_TRUE(again) << again.error().debug();
    // The record is found by owner and digest and keeps its id, but finding it is not enough: the
    // bytes have to be written again, or each later upload of them would be answered with a record
    // that cannot be read.
    EXPECT_EQ(again->id, first->id);
    EXPECT_EQ(read_file(disk_path(*again)), "hello world");
    EXPECT_EQ(all_files().size(), 1u);
}

}  // namespace
}  // namespace common::storage::types
