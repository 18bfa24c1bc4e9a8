// The database handle on the real engine, through the pipe of `dbhost --stdio` and through
// `dbhost serve` over WebSocket and HTTP.

#include "common/storage/db.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "common/storage/migrations/bundle.hpp"
#include "platform/log/testing.hpp"
#include "storage/db/sample_record.hpp"
#include "testing/database.hpp"

namespace common::storage::db {
namespace {

namespace log = platform::log;
using surreal::Object;
using surreal::Value;
using testing::database::Transport;
using types::sample::SampleRecord;
using types::Timestamp;

// The capture sink matches on level, target and text together, so the log checks below fail if the
// handle starts logging under another target.
constexpr std::string_view kTarget = "common::storage::db";

// Sets every optional and moves shade and count off their defaults (Dark for Light, 3 for 7), so a
// field lost on the way to the database and back makes the comparison fail instead of matching a
// default.
SampleRecord full_record() {
    auto r = SampleRecord::make("user-1", "A title");
    r.shade = types::sample::Shade::Dark;
    // The nanoseconds end in no zeros, so a transport that cuts off digits the Timestamp still
    // holds gives back an unequal time.
    r.archived_at = surreal::Datetime{1746308425, 123456789}.to_time_point();
    r.note = "a note";
    // Each of these numbers is exact in binary, so widening to double and narrowing back cannot
    // change it and an exact comparison is fair.
    r.embedding = {0.25f, -1.5f, 3.0f};
    // The JSON library reads a list of pairs that begin with a string as an object. So {"a", "b"}
    // stays an array, since its elements are plain strings, while {{"n", 1}} becomes {"n": 1}. The
    // record thus carries both an array and a nested object.
    r.metadata = nlohmann::json{{"source", "test"}, {"tags", {"a", "b"}}, {"depth", {{"n", 1}}}};
    r.attachment = types::sample::Attachment{"file-1", "a.pdf"};
    r.count = 3;
    r.password_hash = "$argon2id$hash";
    r.api_key = "sk_key";
    return r;
}

// The raw row, to see what the database keeps.
Value raw_row(const SurrealDbClient& db, const std::string& id) {
    // The id travels as a bound parameter and type::thing joins it to the table name, so an id
    // with characters special to SurrealQL needs no quoting.
    Object params{{"table", std::string(SampleRecord::table_name)}, {"id", id}};
    auto answer = testing::database::run(db.query("SELECT * FROM ONLY type::thing($table, $id);", std::move(params)));
    auto value = types::statement_value(answer, 0);
    EXPECT_TRUE(value) << value.error().debug();
    // On a failed statement the EXPECT above has recorded the error, and an empty Value goes back
    // so that the error is not dereferenced.
    return value ? **value : Value();
}

// Sorted, so callers can compare it with names they have sorted themselves, whatever order the
// bundle or the database gives. A bundle that cannot be read is recorded as a failure and yields
// an empty list.
std::vector<std::string> bundle_migration_names() {
    auto bundle = migrations::read_bundle(migrations::migrations_dir());
    EXPECT_TRUE(bundle);
    std::vector<std::string> names;
    if (bundle)
        for (const auto& migration : bundle->migrations) names.push_back(migration.name);
    std::ranges::sort(names);
    return names;
}

// Each TEST_P on this fixture runs once per transport in the list given to the instantiation
// below, so its expectations have to hold for all of them.
class OnEveryTransport : public testing::database::TransportDatabaseTest {};

// The second record has empty optionals and an empty embedding, the opposite end from
// full_record().
TEST_P(OnEveryTransport, store_item_then_get_item_gives_the_same_values) {
    for (const auto& record : {full_record(), SampleRecord::make("user-2", "bare")}) {
        SCOPED_TRACE(record.title);
        auto stored = run(db().store_item(record));
        // The answer has two layers: the outer one says whether the call failed, the inner one
        // whether there is a record. Both are checked before the double dereference.
        ASSERT_TRUE(stored) << stored.error().debug();
        ASSERT_TRUE(*stored);
        EXPECT_EQ(**stored, record);

        auto loaded = run(db().get_item<SampleRecord>(record.id));
        ASSERT_TRUE(loaded) << loaded.error().debug();
        ASSERT_TRUE(*loaded);
        EXPECT_EQ(**loaded, record);
    }
}

// Looks at the raw row, because get_item would read a missing key and a stored null alike and
// could not show which one was written.
TEST_P(OnEveryTransport, store_item_keeps_the_key_and_leaves_absent_optionals_out) {
    auto record = SampleRecord::make("user-1", "bare");
    ASSERT_TRUE(run(db().store_item(record)));
    auto row = raw_row(db(), record.id);
    EXPECT_EQ(row["id"], Value(surreal::RecordId("sample_record", record.id)));
    // The time must arrive as a datetime of the database. A text would also load again, as the
    // hand-written row further down shows, so the round trip alone does not prove this.
    EXPECT_TRUE(row["created_at"].is<surreal::Datetime>()) << surreal::to_surql(row);
    // These are the five optional members of SampleRecord. An optional added there belongs in this
    // list too.
    for (const char* key : {"archived_at", "note", "metadata", "attachment", "api_key"}) {
        SCOPED_TRACE(key);
        EXPECT_FALSE(row.as_object()->contains(key)) << surreal::to_surql(row);
    }
}

TEST_P(OnEveryTransport, store_item_of_an_existing_id_fails_and_leaves_the_first_record) {
    auto first = SampleRecord::make("user-1", "first");
    ASSERT_TRUE(run(db().store_item(first)));
    // The copy keeps the id, so the two records collide on it and differ only in their title.
    auto second = first;
    second.title = "second";

    auto again = run(db().store_item(second));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind(), AppError::Kind::Database);
    EXPECT_NE(again.error().display().find("already exists"), std::string::npos) << again.error().display();

    // Comparing the whole record shows that the refused write did not change the title, nor
    // anything else.
    auto loaded = run(db().get_item<SampleRecord>(first.id));
    ASSERT_TRUE(loaded && *loaded);
    EXPECT_EQ(**loaded, first);
}

// A missing id is not an error: the outer layer succeeds and the inner one is empty, for the read
// and the delete alike.
TEST_P(OnEveryTransport, get_item_and_delete_item_of_a_missing_id_give_nothing) {
    auto loaded = run(db().get_item<SampleRecord>("no-such-id"));
    ASSERT_TRUE(loaded) << loaded.error().debug();
    EXPECT_FALSE(*loaded);
    auto deleted = run(db().delete_item<SampleRecord>("no-such-id"));
    ASSERT_TRUE(deleted) << deleted.error().debug();
    EXPECT_FALSE(*deleted);
}

// The deleted record comes back with its contents, so a caller needs no read beforehand to learn
// what was removed.
TEST_P(OnEveryTransport, delete_item_gives_the_record_as_it_was) {
    auto record = full_record();
    ASSERT_TRUE(run(db().store_item(record)));
    auto deleted = run(db().delete_item<SampleRecord>(record.id));
    ASSERT_TRUE(deleted) << deleted.error().debug();
    ASSERT_TRUE(*deleted);
    EXPECT_EQ(**deleted, record);
    auto loaded = run(db().get_item<SampleRecord>(record.id));
    ASSERT_TRUE(loaded);
    EXPECT_FALSE(*loaded);
}

TEST_P(OnEveryTransport, patch_item_replaces_and_removes_fields_of_an_existing_record_only) {
    auto record = full_record();
    ASSERT_TRUE(run(db().store_item(record)));
    auto later = types::utc_now();
    FieldPatch patches;
    // The patch names updated_at itself, in serialized form, and the expectation below takes the
    // same time. The chain covers a plain replace, a removal and a time value.
    patches.replace("title", "Renamed").remove("note").replace("updated_at", types::serialize_datetime(later));
    auto patched = run(db().patch_item<SampleRecord>(record.id, patches));
    ASSERT_TRUE(patched) << patched.error().debug();
    ASSERT_TRUE(*patched);
    auto expected = record;
    expected.title = "Renamed";
    // Removing a field from the row reads back as an empty optional.
    expected.note.reset();
    expected.updated_at = later;
    EXPECT_EQ(**patched, expected);
    EXPECT_EQ(run(db().get_item<SampleRecord>(record.id)).value(), expected);

    // The same patches on an unknown id succeed with an empty result. The read after it is needed
    // because an update that creates missing rows would otherwise go unseen.
    auto missing = run(db().patch_item<SampleRecord>("no-such-id", patches));
    ASSERT_TRUE(missing) << missing.error().debug();
    EXPECT_FALSE(*missing);
    EXPECT_EQ(run(db().get_item<SampleRecord>("no-such-id")).value(), std::nullopt) << "nothing was created";
}

TEST_P(OnEveryTransport, select_all_loads_every_record_of_the_table) {
    auto first = SampleRecord::make("user-1", "one");
    auto second = SampleRecord::make("user-2", "two");
    ASSERT_TRUE(run(db().store_item(first)));
    ASSERT_TRUE(run(db().store_item(second)));
    auto all = run(db().select_all<SampleRecord>());
    ASSERT_TRUE(all) << all.error().debug();
    std::vector<std::string> titles;
    for (const auto& record : *all) titles.push_back(record.title);
    // No order is asked of select_all, so the titles are sorted before they are compared.
    std::ranges::sort(titles);
    EXPECT_EQ(titles, (std::vector<std::string>{"one", "two"}));
}

TEST_P(OnEveryTransport, stored_rows_read_by_the_record_rules) {
    // Written by hand: a null optional, a text time, no timestamps at all, extra keys.
    auto written = run(db().query(
        "CREATE sample_record:hand SET owner_id = user:u7, title = 'by hand', shade = 'Light', embedding = [], "
        "password_hash = 'h', note = NULL, archived_at = '2025-01-02T03:04:05Z';"
        "CREATE sample_record:lower SET owner_id = 'u', title = 't', shade = 'light', embedding = [], "
        "password_hash = 'h';"
        "SELECT *, 0.5 AS score, 'x' AS highlight FROM ONLY sample_record:hand;"));
    // Checks all three statements at once, so a mistake in the hand-written SurrealQL shows here
    // and not as a puzzling read error later.
    ASSERT_TRUE(types::expect_all_ok(written)) << types::expect_all_ok(written).error().debug();

    // Statements count from zero: the two CREATEs are 0 and 1, the SELECT is 2. Its score and
    // highlight columns match no field of the record and must not disturb the read. The row has no
    // count either, so the read also leans on default_when_missing.
    auto hand = types::take_one<SampleRecord>(written, 2);
    ASSERT_TRUE(hand) << hand.error().debug();
    ASSERT_TRUE(*hand);
    EXPECT_EQ((*hand)->id, "hand");
    // The row holds the link user:u7, and the FlexibleId field keeps only its key part, u7.
    EXPECT_EQ((*hand)->owner_id, "u7");
    // Missing timestamps read as the default Timestamp and do not fail the record.
    EXPECT_EQ((*hand)->created_at, Timestamp{});
    EXPECT_FALSE((*hand)->note);
    // 1735787045 is the text time written above as Unix seconds, so a text is accepted where a
    // datetime is usual.
    EXPECT_EQ((*hand)->archived_at, (surreal::Datetime{1735787045, 0}.to_time_point()));

    // Variant names are matched with their case: the table knows "Light", so "light" fails the
    // whole read with an error that quotes the offending text.
    auto lower = run(db().get_item<SampleRecord>("lower"));
    ASSERT_FALSE(lower);
    EXPECT_EQ(lower.error().kind(), AppError::Kind::Database);
    EXPECT_NE(lower.error().display().find("unknown variant `light`"), std::string::npos) << lower.error().display();
}

// No migration has run here, so the rebuild has to cope with indexes that do not exist. The sink
// is made before the call, since it has to be in place when the line is logged.
TEST_P(OnEveryTransport, rebuild_indexes_succeeds_with_none_of_its_indexes_defined) {
    log::testing::CaptureSink logs("debug");
    auto rebuilt = run(db().rebuild_indexes());
    ASSERT_TRUE(rebuilt) << rebuilt.error().debug();
    EXPECT_TRUE(logs.contains(log::Level::Debug, kTarget, "Rebuilding indexes"));
}

TEST_P(OnEveryTransport, rebuild_indexes_over_stored_vectors_leaves_the_engine_serving) {
    ASSERT_TRUE(run(db().apply_migrations()));
    std::string vector = "[1";
    // The leading 1 and the 1535 zeros from this loop make a vector of 1536 numbers.
    for (int i = 1; i < 1536; ++i) vector += ",0";
    vector += "]";
    // One row in each of the two tables with an embedding, so the rebuild has vectors to work
    // through in both.
    auto stored = run(db().query("CREATE text_chunk:one SET source_id = 's', chunk = 'c', user_id = 'u', embedding = " +
                                 vector + ", created_at = time::now(), updated_at = time::now();"
                                 "CREATE knowledge_entity:one SET source_id = 's', name = 'n', description = 'd', "
                                 "entity_type = 'Idea', user_id = 'u', embedding = " + vector +
                                 ", created_at = time::now(), updated_at = time::now();"));
    ASSERT_TRUE(types::expect_all_ok(stored)) << types::expect_all_ok(stored).error().debug();

    auto rebuilt = run(db().rebuild_indexes());
    ASSERT_TRUE(rebuilt) << rebuilt.error().debug();
    // The operator <|1,40|> asks for the single nearest neighbour with a search breadth of 40 and
    // goes through the vector index, so an answer shows the rebuilt index in use. meta::id strips
    // the table, leaving "one".
    auto found = run(db().query("SELECT VALUE meta::id(id) FROM text_chunk WHERE embedding <|1,40|> " + vector + ";"));
    auto ids = types::take_all<std::string>(found, 0);
    ASSERT_TRUE(ids) << ids.error().debug();
    EXPECT_EQ(*ids, std::vector<std::string>{"one"});
}

TEST_P(OnEveryTransport, rebuild_indexes_fails_when_a_rebuild_fails) {
    // A full-text index whose analyzer is gone cannot be rebuilt.
    auto defined = run(db().query(
        "DEFINE ANALYZER gone TOKENIZERS blank FILTERS lowercase;"
        "DEFINE INDEX knowledge_entity_fts_name_idx ON knowledge_entity FIELDS name SEARCH ANALYZER gone BM25;"
        "CREATE knowledge_entity:one SET name = 'some entity';"
        "REMOVE ANALYZER gone;"));
    // The order of the setup matters: the index and the row need the analyzer while they are made,
    // so it is removed last. This check makes sure that nothing has failed before the rebuild
    // itself.
    ASSERT_TRUE(types::expect_all_ok(defined)) << types::expect_all_ok(defined).error().debug();

    auto rebuilt = run(db().rebuild_indexes());
    ASSERT_FALSE(rebuilt);
    EXPECT_EQ(rebuilt.error().kind(), AppError::Kind::Database);
    // The error has to name the missing analyzer, so the cause reaches the caller and not just the
    // fact of a failure.
    EXPECT_NE(rebuilt.error().display().find("gone"), std::string::npos)
        << "the failing statement's own error: " << rebuilt.error().display();
}

TEST_P(OnEveryTransport, apply_migrations_brings_a_new_database_to_the_schema) {
    log::testing::CaptureSink logs("debug");
    auto applied = run(db().apply_migrations());
    ASSERT_TRUE(applied) << applied.error().debug();
    EXPECT_TRUE(logs.contains(log::Level::Debug, kTarget, "Applying migrations"));

    // Each applied script leaves its name in script_migration. Comparing the full sorted lists
    // catches a skipped script as well as an unexpected one.
    auto answer = run(db().query("SELECT VALUE script_name FROM script_migration;"));
    auto names = types::take_all<std::string>(answer, 0);
    ASSERT_TRUE(names) << names.error().debug();
    std::ranges::sort(*names);
    EXPECT_EQ(*names, bundle_migration_names());
    ASSERT_TRUE(run(db().rebuild_indexes())) << "the rebuild over the real schema";
}

TEST_P(OnEveryTransport, a_wrong_root_password_is_refused) {
    const auto& root = testing::database::root();
    if (GetParam() == Transport::Memory) {
        // A private engine takes its root user from the connecting program, so only a later
        // sign-in on the connection can be wrong.
        auto refused = run(db().client().signin({root.user, root.pass + "-wrong"}));
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind, surreal::ErrorKind::Server) << refused.error().debug();
        return;
    }
    // The server transports have a root user of their own, so here the connect itself has to fail.
    // The suffix makes the password differ from the right one whatever that is.
    auto where = testing::database::address(GetParam());
    ASSERT_TRUE(where) << where.error();
    auto refused = run(SurrealDbClient::connect(*where, root.user, root.pass + "-wrong", "test", "wrong_password"));
    ASSERT_FALSE(refused);
    // connect gives the driver's error, whose kind is a plain member, while the record calls above
    // give an AppError with a kind() method.
    EXPECT_EQ(refused.error().kind, surreal::ErrorKind::Server) << refused.error().debug();
    EXPECT_NE(refused.error().display().find("authentication"), std::string::npos) << refused.error().display();
}

// Without this the TEST_P cases would have no parameters to run with. The last argument turns each
// transport into a readable part of the test name.
INSTANTIATE_TEST_SUITE_P(Transports, OnEveryTransport, testing::database::kAllTransports,
                         testing::database::transport_name);

// Runs on a single database, not once per transport.
class Migrations : public testing::database::DatabaseTest {};

// The two seeded rows share user_id and sha256, so the migration that makes files unique per user
// cannot go through.
TEST_F(Migrations, a_failing_migration_is_an_internal_error_and_keeps_what_committed) {
    // Two uploads of the same bytes by one user, from before files were unique per user.
    auto seeded = run(db().query(
        "CREATE file:a SET user_id = 'u', sha256 = 'same', path = 'p', file_name = 'a', mime_type = 't';"
        "CREATE file:b SET user_id = 'u', sha256 = 'same', path = 'p', file_name = 'b', mime_type = 't';"));
    ASSERT_TRUE(types::expect_all_ok(seeded));

    auto applied = run(db().apply_migrations());
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error().kind(), AppError::Kind::InternalError);
    EXPECT_TRUE(applied.error().display().starts_with("Internal service error: ")) << applied.error().display();

    auto answer = run(db().query("SELECT VALUE script_name FROM script_migration;"));
    auto names = types::take_all<std::string>(answer, 0);
    ASSERT_TRUE(names) << names.error().debug();
    // The failing script must not be recorded as applied, so fewer names than the bundle holds are
    // expected. The exact number is left open, so adding migrations does not break the test.
    EXPECT_LT(names->size(), bundle_migration_names().size());
    auto files = run(db().query("SELECT VALUE file_name FROM file ORDER BY file_name;"));
    // Both seeded rows must still be there: the failed run may not drop data to get past the
    // conflict.
    EXPECT_EQ(types::take_all<std::string>(files, 0).value(), (std::vector<std::string>{"a", "b"}));
}

struct AddressCase {
    const char* address;
    const char* message;
};

TEST(SurrealDbClientConnect, refuses_addresses_it_cannot_serve) {
    // The first five name storage engines that this build lacks, the sixth a scheme that is not
    // known at all, and the last has no "://" part and fails as a URL. Messages are compared in
    // full, so a change of wording has to be made here too.
    constexpr AddressCase kCases[] = {
        {"rocksdb://data", "Cannot connect to the `rocksdb` storage engine as it is not enabled in this build of SurrealDB"},
        {"surrealkv://data", "Cannot connect to the `surrealkv` storage engine as it is not enabled in this build of SurrealDB"},
        {"tikv://host:2379", "Cannot connect to the `tikv` storage engine as it is not enabled in this build of SurrealDB"},
        {"foundationdb://x", "Cannot connect to the `foundationdb` storage engine as it is not enabled in this build of SurrealDB"},
        {"surrealcs://x", "Cannot connect to the `surrealcs` storage engine as it is not enabled in this build of SurrealDB"},
        {"ftp://example.com", "Unsupported protocol or storage engine, `ftp`"},
        {"localhost:8000", "Invalid URL: localhost:8000"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.address);
        auto refused = testing::database::run(SurrealDbClient::connect(c.address, "root", "root", "n", "d"));
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind, surreal::ErrorKind::Address);
        EXPECT_EQ(refused.error().display(), c.message);
    }
}

// A private engine takes its root user from these arguments, so "secret" works without having been
// set up anywhere.
TEST(SurrealDbClientConnect, mem_address_connects_to_a_private_engine) {
    auto db = testing::database::run(SurrealDbClient::connect("mem://", "root", "secret", "n", "d"));
    ASSERT_TRUE(db) << db.error().debug();
    auto answer = testing::database::run(db->query("RETURN 1 + 1;"));
    EXPECT_EQ(types::take_one<std::int64_t>(answer, 0).value(), 2);
    // This handle was opened by the test and not by a fixture, so the test closes it.
    db->client().close();
}

}  // namespace
}  // namespace common::storage::db
