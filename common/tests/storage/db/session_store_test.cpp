// The web session store on the real engine.

#include "common/storage/db/session_store.hpp"

#include <gtest/gtest.h>

#include <set>

#include "platform/log/testing.hpp"
#include "testing/database.hpp"

namespace common::storage::db {
namespace {

namespace log = platform::log;
using surreal::Object;

class SessionStoreTest : public testing::database::DatabaseTest {
protected:
    // Uses EXPECT because ASSERT_TRUE returns without a value and does not compile in a function
    // that returns one. Opening a store also sweeps expired rows, so tests call this before they
    // write such rows.
    SessionStore store() {
        auto created = run(create_session_store(db()));
        EXPECT_TRUE(created);
        return std::move(*created);
    }

    // Builds a short-term session with a fresh id and no user, and saves nothing. expires is in
    // Unix seconds.
    SessionRecord record(std::int64_t expires, nlohmann::json data = {{"user_auth_session_id", "user-1"}}) {
        auto id = new_session_id();
        EXPECT_TRUE(id);
        return {*id, std::move(data), false, expires};
    }

    // The stored row as the database keeps it.
    surreal::Value row(const std::string& id) {
        // Goes past the store, so expired or broken rows stay visible that load() would not give.
        // A missing row comes back as a nullish value, which is how the tests below check for
        // removal.
        auto answer = run(db().query("SELECT * FROM ONLY type::thing('test_session_table', $id);", Object{{"id", id}}));
        auto value = types::statement_value(answer, 0);
        EXPECT_TRUE(value);
        return value ? **value : surreal::Value();
    }
};

TEST_F(SessionStoreTest, creating_the_store_logs_and_uses_the_web_table_and_lifetimes) {
    // Has to exist before the store is created, or the log line would be missed.
    log::testing::CaptureSink sink("debug");
    auto created = run(create_session_store(db()));
    ASSERT_TRUE(created) << created.error().debug();
    EXPECT_TRUE(sink.contains(log::Level::Debug, "common::storage::db", "Creating session store"));
    const auto& s = created->settings();
    EXPECT_EQ(s.table_name, "test_session_table");
    EXPECT_EQ(s.lifetime, std::chrono::hours(6));
    EXPECT_EQ(s.long_term_lifetime, std::chrono::days(60));
}

TEST_F(SessionStoreTest, saves_and_loads_a_session_under_its_id_with_three_text_fields) {
    auto sessions = store();
    auto saved = record(sessions.expiry_from_now(false), {{"user_auth_session_id", "u1"}, {"counted_visitor", true}});
    ASSERT_TRUE(run(sessions.save(saved)));

    auto loaded = run(sessions.load(saved.id));
    ASSERT_TRUE(loaded) << loaded.error().debug();
    ASSERT_TRUE(*loaded);
    EXPECT_EQ(**loaded, saved);

    auto stored = row(saved.id);
    EXPECT_EQ(*stored["sessionid"].as_text(), saved.id);
    // The expiry is kept as decimal text, not as a number, which is why the store has to deal with
    // texts that do not parse.
    EXPECT_EQ(*stored["sessionexpires"].as_text(), std::to_string(saved.expires));
    ASSERT_TRUE(stored["sessionstore"].as_text());
    // The session data sits inside a JSON text under the key "data", not in columns of its own.
    EXPECT_EQ(nlohmann::json::parse(*stored["sessionstore"].as_text())["data"]["counted_visitor"], true);
}

// Unlike store_item on records, a second save under the same id succeeds. Data, lifetime flag and
// expiry all change, so a partial update would show.
TEST_F(SessionStoreTest, saving_again_replaces_the_record) {
    auto sessions = store();
    auto saved = record(sessions.expiry_from_now(false));
    ASSERT_TRUE(run(sessions.save(saved)));
    saved.data = {{"counted_visitor", true}};
    saved.long_term = true;
    saved.expires = sessions.expiry_from_now(true);
    ASSERT_TRUE(run(sessions.save(saved)));
    auto loaded = run(sessions.load(saved.id));
    ASSERT_TRUE(loaded && *loaded);
    EXPECT_EQ(**loaded, saved);
}

TEST_F(SessionStoreTest, an_expired_or_missing_session_loads_as_none) {
    auto sessions = store();
    // One second after the Unix epoch, so long past on any sensible clock.
    auto expired = record(1);
    ASSERT_TRUE(run(sessions.save(expired)));
    auto loaded = run(sessions.load(expired.id));
    ASSERT_TRUE(loaded);
    EXPECT_FALSE(*loaded);
    // A well-formed id that was never saved. Like the expired one, it gives success with no
    // session, so a caller cannot tell the two apart.
    auto missing = run(sessions.load(*new_session_id()));
    ASSERT_TRUE(missing);
    EXPECT_FALSE(*missing);
}

TEST_F(SessionStoreTest, destroy_removes_only_that_record) {
    auto sessions = store();
    auto gone = record(sessions.expiry_from_now(false));
    // The second session shows that the delete is limited to the given id.
    auto kept = record(sessions.expiry_from_now(false));
    ASSERT_TRUE(run(sessions.save(gone)));
    ASSERT_TRUE(run(sessions.save(kept)));
    ASSERT_TRUE(run(sessions.destroy(gone.id)));
    EXPECT_TRUE(row(gone.id).is_nullish());
    EXPECT_FALSE(row(kept.id).is_nullish());
}

// Two sessions of one user, one short and one long, stand beside another user's and a visitor's
// without a user. Only the first two may go.
TEST_F(SessionStoreTest, a_signed_in_session_keeps_its_user_and_all_of_a_users_sessions_go_together) {
    auto sessions = store();
    auto first = record(sessions.expiry_from_now(false));
    first.user_id = "ada";
    auto second = record(sessions.expiry_from_now(true));
    second.user_id = "ada";
    second.long_term = true;
    auto other = record(sessions.expiry_from_now(false));
    other.user_id = "bob";
    auto visitor = record(sessions.expiry_from_now(false), {{"counted_visitor", true}});
    for (const auto* saved : {&first, &second, &other, &visitor}) ASSERT_TRUE(run(sessions.save(*saved)));
    // The user has a column of its own beside the JSON text, and it stays empty for a visitor.
    EXPECT_EQ(*row(first.id)["sessionuser"].as_text(), "ada");
    EXPECT_TRUE(row(visitor.id)["sessionuser"].is_nullish());
    EXPECT_EQ(run(sessions.load(first.id)).value(), first);

    ASSERT_TRUE(run(sessions.destroy_all_for_user("ada")));
    EXPECT_TRUE(row(first.id).is_nullish());
    EXPECT_TRUE(row(second.id).is_nullish());
    EXPECT_FALSE(row(other.id).is_nullish());
    EXPECT_FALSE(row(visitor.id).is_nullish());
}

TEST_F(SessionStoreTest, expired_records_are_removed_and_live_ones_kept) {
    auto sessions = store();
    auto expired = record(1000);
    auto live = record(sessions.expiry_from_now(false));
    ASSERT_TRUE(run(sessions.save(expired)));
    ASSERT_TRUE(run(sessions.save(live)));
    ASSERT_TRUE(run(sessions.delete_expired()));
    EXPECT_TRUE(row(expired.id).is_nullish());
    EXPECT_FALSE(row(live.id).is_nullish());

    // Saved again because the sweep above has removed it; this time opening a store has to do the
    // removing.
    ASSERT_TRUE(run(sessions.save(expired)));
    ASSERT_TRUE(run(create_session_store(db())));  // opening the store sweeps too
    EXPECT_TRUE(row(expired.id).is_nullish());
}

TEST_F(SessionStoreTest, an_unreadable_record_gives_a_fresh_session_with_a_warning_and_is_removed) {
    struct Case {
        const char* name;
        const char* content;  // the stored fields
    };
    // Each row breaks one thing. Where an expiry is given as a number it lies some three thousand
    // years ahead, so the session cannot be turned away as merely expired.
    const Case cases[] = {
        {"store not json", "{ sessionid: $id, sessionstore: 'not json', sessionexpires: '99999999999' }"},
        {"data not a map", "{ sessionid: $id, sessionstore: '{\"data\": 3}', sessionexpires: '99999999999' }"},
        {"store not a text", "{ sessionid: $id, sessionstore: 7, sessionexpires: '99999999999' }"},
        {"expiry not a number", "{ sessionid: $id, sessionstore: '{\"data\": {}}', sessionexpires: 'soon' }"},
        {"fields missing", "{ sessionid: $id }"},
    };
    auto sessions = store();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto id = *new_session_id();
        // The id is well formed and the row is written past the store, so load() finds it and
        // fails on the contents alone.
        auto written = run(db().query(std::string("CREATE type::thing('test_session_table', $id) CONTENT ") + c.content,
                                      Object{{"id", id}}));
        ASSERT_TRUE(types::expect_ok(written, 0)) << types::expect_ok(written, 0).error().display();

        // Made anew in each round and after the write, so the warning found below comes from this
        // round's load.
        log::testing::CaptureSink sink("warn");
        auto loaded = run(sessions.load(id));
        ASSERT_TRUE(loaded) << loaded.error().debug();
        // An unreadable record is not an error for the caller, who gets the same empty answer as
        // for a missing session.
        EXPECT_FALSE(*loaded);
        EXPECT_TRUE(sink.contains(log::Level::Warn, "common::storage::db",
                                  "Unreadable session record replaced by a fresh session"));
        EXPECT_TRUE(row(id).is_nullish()) << "the unreadable record stays behind";
    }
}

// One bad expiry must not make the whole sweep fail, or expired sessions would pile up behind it.
// The live session shows that the sweep does not simply empty the table.
TEST_F(SessionStoreTest, a_record_with_an_unreadable_expiry_does_not_stop_the_sweep) {
    auto sessions = store();
    auto live = record(sessions.expiry_from_now(false));
    ASSERT_TRUE(run(sessions.save(live)));
    auto written = run(db().query(
        "CREATE type::thing('test_session_table', 'broken') CONTENT { sessionid: 'broken', sessionstore: '{}', "
        "sessionexpires: 'soon' };"));
    ASSERT_TRUE(types::expect_ok(written, 0));

    auto swept = run(sessions.delete_expired());
    ASSERT_TRUE(swept) << swept.error().debug();
    EXPECT_TRUE(row("broken").is_nullish()) << "a record that can never load is swept";
    EXPECT_FALSE(row(live.id).is_nullish());
}

TEST(SessionId, ids_are_43_base64url_characters_and_never_repeat) {
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        auto id = new_session_id();
        ASSERT_TRUE(id);
        EXPECT_EQ(id->size(), 43u);
        EXPECT_TRUE(is_session_id(*id)) << *id;
        // insert reports false in second when the id was already in the set, which is how a repeat
        // would show.
        EXPECT_TRUE(seen.insert(*id).second);
    }
}

TEST(SessionId, refuses_texts_of_another_form) {
    // Lengths 0, 3, 42 and 44 fail on size. The last three have 42 + 1 = 43 characters, the right
    // length, and fail only on their final character: base64 padding, a quote, and the slash of
    // plain base64.
    const std::string cases[] = {"", "abc", std::string(42, 'a'), std::string(44, 'a'), std::string(42, 'a') + "=",
                                 std::string(42, 'a') + "'", std::string(42, 'a') + "/"};
    for (const auto& text : cases) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(is_session_id(text));
    }
    // The underscore belongs to the base64url alphabet, so length and characters both fit.
    EXPECT_TRUE(is_session_id(std::string(43, '_')));
}

}  // namespace
}  // namespace common::storage::db
