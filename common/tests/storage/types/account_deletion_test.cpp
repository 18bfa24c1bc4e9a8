// Deleting an account on the real engine: every record the account owns and its stored files go
// in one step; another account's records and files stay.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/storage/store.hpp"
#include "common/storage/types/user.hpp"
#include "common/utils/config.hpp"
#include "testing/database.hpp"

namespace common::storage::types {
namespace {

namespace fs = std::filesystem;
using surreal::Object;

// One record of every kind an account owns, for the user `$u`.
constexpr std::string_view kOwnedRecords =
    "CREATE conversation SET user_id = $u, title = 't', created_at = time::now(), updated_at = time::now();\n"
    "LET $c = record::id((SELECT VALUE id FROM conversation WHERE user_id = $u)[0]);\n"
    "CREATE message SET conversation_id = $c, role = 'User', content = 'hi', created_at = time::now(), updated_at = time::now();\n"
    "CREATE text_content SET user_id = $u, category = 'k', text = 'x', created_at = time::now(), updated_at = time::now();\n"
    "CREATE text_chunk SET user_id = $u, source_id = 's', chunk = 'c', embedding = array::repeat(0.1, 1536), created_at = time::now(), updated_at = time::now();\n"
    "CREATE knowledge_entity:[$u, 'a'] SET user_id = $u, source_id = 's', name = 'a', description = 'd', entity_type = 'Idea', embedding = array::repeat(0.1, 1536), created_at = time::now(), updated_at = time::now();\n"
    "CREATE knowledge_entity:[$u, 'b'] SET user_id = $u, source_id = 's', name = 'b', description = 'd', entity_type = 'Idea', embedding = array::repeat(0.2, 1536), created_at = time::now(), updated_at = time::now();\n"
    "RELATE (knowledge_entity:[$u, 'a'])->relates_to->(knowledge_entity:[$u, 'b']) SET metadata = { user_id: $u, source_id: 's', relationship_type: 'r' };\n"
    "CREATE file SET user_id = $u, sha256 = $u, path = $u + '/f1/a.txt', file_name = 'a.txt', mime_type = 'text/plain', created_at = time::now(), updated_at = time::now();\n"
    "CREATE ingestion_task SET user_id = $u, content = {}, status = {}, created_at = time::now(), updated_at = time::now();\n"
    "CREATE scratchpad SET user_id = $u, title = 't', content = 'c', is_archived = false, is_dirty = false, last_saved_at = time::now(), created_at = time::now(), updated_at = time::now();\n"
    "CREATE type::thing('user', $u) SET email = $u + '@example.com', password = 'x', anonymous = false, admin = false, timezone = 'UTC', created_at = time::now(), updated_at = time::now();";

// The tables counted before and after a deletion. A table the seed script fills but this list
// leaves out would never be looked at, so a new kind of owned record needs an entry in both
// places. A seeded user has one row in each table except knowledge_entity, which has two because
// the relation needs two ends.
constexpr const char* kTables[] = {"conversation", "message", "text_content", "text_chunk", "knowledge_entity",
                                   "relates_to",   "file",    "ingestion_task", "scratchpad", "user"};

class AccountDeletion : public ::testing::database::DatabaseTest {
protected:
    bool migrated() const override { return true; }

    // Only the path is chosen here; nothing creates the directory yet. The fixture's address is
    // part of the name, so two fixtures alive in one process get different directories.
    void SetUp() override {
        DatabaseTest::SetUp();
        data_dir_ = fs::temp_directory_path() / ("velka-deletion-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                                                 "-" + std::to_string(reinterpret_cast<std::uintptr_t>(this)));
        config_.data_dir = data_dir_.native();
    }
    void TearDown() override { fs::remove_all(data_dir_); }

    // Call this once per user and test: the user and entity ids are built from the name, so a
    // second run would try to create records that already exist. A failed ASSERT leaves only this
    // helper, not the test that called it.
    void own_everything(const std::string& user) {
        Object params{{"u", user}};
        auto answer = run(db().query(std::string(kOwnedRecords), std::move(params)));
        ASSERT_TRUE(expect_all_ok(answer)) << expect_all_ok(answer).error().display();
        // The path matches the one in the file record: for "ada" both say "ada/f1/a.txt".
        auto stored = run(store::put_bytes_at(user + "/f1/a.txt", "bytes", config_));
        ASSERT_TRUE(stored) << stored.error().display();
    }

    // Rows of each table that belong to the user (messages through the user's conversations).
    std::int64_t rows_of(std::string_view table, const std::string& user) {
        // Ownership is stored differently per table. A message has no user_id and is reached
        // through the bare keys of the user's conversations, a relation keeps the user in its
        // metadata, and a user is found by record key. The other tables share the query on
        // user_id.
        std::string text = table == "message" ? "SELECT count() AS count FROM message WHERE string::starts_with(content, 'hi') AND conversation_id IN (SELECT VALUE record::id(id) FROM conversation WHERE title = 't' AND user_id = $u) GROUP ALL"
                         : table == "relates_to" ? "SELECT count() AS count FROM relates_to WHERE metadata.user_id = $u GROUP ALL"
                         : table == "user" ? "SELECT count() AS count FROM type::thing('user', $u) GROUP ALL"
                                           : "SELECT count() AS count FROM type::table($t) WHERE user_id = $u GROUP ALL";
        Object params{{"u", user}, {"t", std::string(table)}};
        auto answer = run(db().query(std::move(text), std::move(params)));
        auto row = take_one<CountResult>(answer, 0);
        EXPECT_TRUE(row) << row.error().display();
        // An absent row counts as zero. A failed read also gives zero, but the expectation above
        // has already failed the test by then.
        return row && *row ? (*row)->count : 0;
    }

    // Counts messages whoever owns them. Once a conversation is gone, rows_of can no longer reach
    // its messages and reports zero even if they were left behind; this total would still show
    // them.
    std::int64_t all_messages() {
        auto answer = run(db().query("SELECT count() AS count FROM message GROUP ALL"));
        auto row = take_one<CountResult>(answer, 0);
        return row && *row ? (*row)->count : 0;
    }

    fs::path data_dir_;
    utils::config::AppConfig config_;
};

TEST_F(AccountDeletion, removes_every_owned_record_and_file_and_nothing_of_another_account) {
    own_everything("ada");
    own_everything("bob");
    ASSERT_EQ(all_messages(), 2);
    // Checking the counts first proves that the queries find these rows; otherwise the zeros after
    // the deletion would mean nothing.
    for (const char* table : kTables) ASSERT_EQ(rows_of(table, "ada"), table == std::string_view("knowledge_entity") ? 2 : 1) << table;

    ASSERT_TRUE(run(User::delete_account("ada", db(), config_)));

    for (const char* table : kTables) {
        SCOPED_TRACE(table);
        EXPECT_EQ(rows_of(table, "ada"), 0);
        EXPECT_EQ(rows_of(table, "bob"), table == std::string_view("knowledge_entity") ? 2 : 1);
    }
    // Two messages existed, one per account, so a total of one shows that ada's message went and
    // was not merely orphaned.
    EXPECT_EQ(all_messages(), 1);
    // The account's whole directory has to be gone, not just the file inside it.
    EXPECT_FALSE(fs::exists(data_dir_ / "ada"));
    EXPECT_TRUE(fs::exists(store::disk_path_for("bob/f1/a.txt", config_).value()));
}

// Deleting an account that does not exist is a success, not a NotFound error, and bob's data shows
// that the unmatched name did not widen the deletion.
TEST_F(AccountDeletion, an_unknown_account_deletes_nothing_and_succeeds) {
    own_everything("bob");
    ASSERT_TRUE(run(User::delete_account("nobody", db(), config_)));
    EXPECT_EQ(rows_of("user", "bob"), 1);
    EXPECT_EQ(all_messages(), 1);
}

}  // namespace
}  // namespace common::storage::types
