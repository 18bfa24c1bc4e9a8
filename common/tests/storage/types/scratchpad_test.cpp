// Scratchpads: their read rules over values, and every operation on the real engine.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/storage/types/scratchpad.hpp"
#include "storage/types/row_edits.hpp"
#include "testing/database.hpp"

namespace common::storage::types {
namespace {

using std::chrono::seconds;
using surreal::Datetime;
using surreal::Object;
using surreal::RecordId;
using surreal::Value;
using row_edits::with;
using row_edits::without;

// Tests scratchpads first as plain values and then through the database. The value tests read rows
// derived from scratchpad_row(), which leaves out the archive fields, created_at and updated_at
// and must still be readable, and check what a new pad writes. The ScratchpadStorage tests share
// one pattern: stored() inserts a pad, an operation changes it, and reload() fetches it by id
// without naming a user, so the value an operation returns can be compared with what was really
// kept. active() and archived() reduce the two listings to titles in the order received.
Object scratchpad_row() {
    return Object{{"id", RecordId("scratchpad", "s1")}, {"user_id", "u1"},     {"title", "T"},
                  {"content", ""},                       {"last_saved_at", Datetime{1735787045, 0}},
                  {"is_dirty", false}};
}

TEST(ScratchpadRead, follows_the_read_rules) {
    struct Case {
        const char* name;
        Value row;
        const char* failure;  // null: reads
    };
    // Nearly every case differs from the readable row by a single key, which ties the outcome to
    // that key. The case lacking two keys drops is_dirty before title, so naming title shows that
    // the order of removal does not decide which field is reported.
    const Case cases[] = {
        {"written before archiving existed", scratchpad_row(), nullptr},
        {"an extra key", with(scratchpad_row(), "word_count", 3), nullptr},
        {"without last_saved_at", without(scratchpad_row(), "last_saved_at"), "missing field `last_saved_at`"},
        {"without is_dirty", without(scratchpad_row(), "is_dirty"), "missing field `is_dirty`"},
        {"without content", without(scratchpad_row(), "content"), "missing field `content`"},
        {"first missing field in field order is named", without(without(scratchpad_row(), "is_dirty"), "title"),
         "missing field `title`"},
        {"archived_at NONE", with(scratchpad_row(), "archived_at", Value::none()), nullptr},
        {"archived_at of the wrong kind", with(scratchpad_row(), "archived_at", true), "field `archived_at`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto read = from_stored<Scratchpad>(c.row);
        if (c.failure) {
            ASSERT_FALSE(read);
            // Only a part of the message is matched; for a value of the wrong kind just the field
            // name is pinned, not the wording about the kind.
            EXPECT_NE(read.error().message.find(c.failure), std::string::npos) << read.error().message;
            continue;
        }
        ASSERT_TRUE(read) << read.error().message;
        EXPECT_EQ(read->id, "s1");
        // These hold for each readable row, so an archived_at that is absent and one stored as
        // NONE must both read as empty, and an absent is_archived as false.
        EXPECT_FALSE(read->is_archived);
        EXPECT_FALSE(read->archived_at);
        EXPECT_FALSE(read->ingested_at);
    }
}

TEST(ScratchpadMake, is_empty_active_and_saved_at_creation) {
    auto pad = Scratchpad::make("u1", "Ideas");
    EXPECT_EQ(pad.id.size(), 36u);
    EXPECT_EQ(pad.content, "");
    // Exact equality needs one clock reading shared by all three times; separate readings could
    // differ by nanoseconds.
    EXPECT_EQ(pad.created_at, pad.updated_at);
    EXPECT_EQ(pad.last_saved_at, pad.created_at);
    EXPECT_FALSE(pad.is_dirty);
    EXPECT_FALSE(pad.is_archived);
    EXPECT_FALSE(pad.archived_at);
    EXPECT_FALSE(pad.ingested_at);
    auto written = to_stored(pad);
    // Pins the number of keys written, so a field added to or dropped from the stored form shows
    // up here.
    EXPECT_EQ(written.as_object()->size(), 11u);
    EXPECT_TRUE(written["archived_at"].is_none());
}

class ScratchpadStorage : public ::testing::database::DatabaseTest {
protected:
    bool migrated() const override { return true; }

    // Only updated_at follows the argument, which lets a test place a pad in the past for the
    // listing order; created_at and last_saved_at stay at the time of the call.
    Scratchpad stored(std::string user, std::string title, Timestamp updated_at = utc_now()) {
        auto pad = Scratchpad::make(std::move(user), std::move(title));
        pad.updated_at = updated_at;
        auto result = run(db().store_item(pad));
        EXPECT_TRUE(result && *result) << (result ? "none" : result.error().debug());
        return pad;
    }

    Scratchpad reload(const Scratchpad& pad) {
        auto loaded = run(db().get_item<Scratchpad>(pad.id));
        EXPECT_TRUE(loaded && *loaded);
        // After a failed read a blank pad is returned, so the caller's comparison fails instead of
        // an empty optional being dereferenced.
        return loaded && *loaded ? **loaded : Scratchpad{};
    }

    // A failed listing also gives an empty vector, but it has been flagged by then, so a test
    // expecting no titles cannot pass on an error.
    std::vector<std::string> titles(const Result<std::vector<Scratchpad>>& listed) {
        EXPECT_TRUE(listed) << listed.error().debug();
        std::vector<std::string> out;
        if (listed)
            for (const auto& pad : *listed) out.push_back(pad.title);
        return out;
    }
    std::vector<std::string> active(const std::string& user) { return titles(run(Scratchpad::get_by_user(user, db()))); }
    std::vector<std::string> archived(const std::string& user) {
        return titles(run(Scratchpad::get_archived_by_user(user, db())));
    }
};

TEST_F(ScratchpadStorage, round_trips_an_active_scratchpad) {
    auto pad = stored("u1", "Ideas");
    EXPECT_EQ(reload(pad), pad);
    auto byid = run(Scratchpad::get_by_id(pad.id, "u1", db()));
    ASSERT_TRUE(byid) << byid.error().debug();
    EXPECT_EQ(*byid, pad);
}

TEST_F(ScratchpadStorage, lists_active_and_archived_apart_in_their_orders) {
    auto now = utc_now();
    // Stored oldest first, so plain insertion order would give the reverse of the expected list.
    // With the legacy row 60 seconds back, the order by updated_at is new, old (30 seconds back),
    // legacy.
    stored("u1", "old", now - seconds(30));
    stored("u1", "new", now);
    stored("u2", "not mine", now);
    // A record written before archiving existed counts as active.
    auto legacy = Object{{"user_id", "u1"},     {"title", "legacy"},
                         {"content", "x"},      {"last_saved_at", Datetime::from_time_point(now)},
                         {"is_dirty", false},   {"updated_at", Datetime::from_time_point(now - seconds(60))},
                         {"created_at", Datetime::from_time_point(now - seconds(60))}};
    Object params;
    params.append("content", std::move(legacy));
    // Written before the field was defined, so its default never filled it in.
    auto answer = run(db().query("REMOVE FIELD is_archived ON scratchpad; CREATE scratchpad:legacy CONTENT $content;",
                                 std::move(params)));
    // The query holds two statements, and the setup is only right if both the field removal and
    // the creation succeeded.
    auto ok = expect_all_ok(answer);
    ASSERT_TRUE(ok) << ok.error().display();
    // Guards the setup: had a default been filled in, the listings below would pass without ever
    // meeting an absent is_archived.
    auto raw = run(db().query("SELECT VALUE is_archived FROM ONLY scratchpad:legacy;"));
    auto field = statement_value(raw, 0);
    ASSERT_TRUE(field);
    ASSERT_TRUE((*field)->is_none()) << "the legacy record lacks the field";
    EXPECT_EQ(active("u1"), (std::vector<std::string>{"new", "old", "legacy"}));
    EXPECT_TRUE(archived("u1").empty());
    EXPECT_TRUE(active("nobody").empty());
}

TEST_F(ScratchpadStorage, archived_ones_list_by_archive_time_then_by_change) {
    auto a = stored("u1", "a");
    auto b = stored("u1", "b");
    auto c = stored("u1", "c");
    // Archiving through the real operation sets the marks of all three; b then keeps its real
    // archive time while a and c are overwritten below.
    for (const auto* pad : {&a, &b, &c}) ASSERT_TRUE(run(Scratchpad::archive(pad->id, "u1", false, db())));
    // a and c archived at one instant; c changed later.
    auto when = Datetime{1735787045, 0};
    auto later = Datetime{1735787045 + 10, 0};
    Object params;
    params.append("a", a.id);
    params.append("c", c.id);
    params.append("when", when);
    params.append("later", later);
    // archive() takes no time argument, so two pads archived at the same instant have to be
    // written by query.
    auto answer = run(db().query(
        "UPDATE type::thing('scratchpad', $a) SET archived_at = $when, updated_at = $when;"
        "UPDATE type::thing('scratchpad', $c) SET archived_at = $when, updated_at = $later;",
        std::move(params)));
    ASSERT_TRUE(expect_all_ok(answer));
    // b leads because its real archive time is later than the fixed one. a and c tie on
    // archived_at, and c goes first since its updated_at is ten seconds after a's.
    EXPECT_EQ(archived("u1"), (std::vector<std::string>{"b", "c", "a"}));
}

TEST_F(ScratchpadStorage, content_saves_move_both_times_and_clear_dirty) {
    auto pad = stored("u1", "Ideas");
    auto saved = run(Scratchpad::update_content(pad.id, "u1", "first draft\nline two", db()));
    ASSERT_TRUE(saved) << saved.error().debug();
    EXPECT_EQ(saved->content, "first draft\nline two");
    EXPECT_GT(saved->last_saved_at, pad.last_saved_at);
    // One time serves both fields, so a save also counts as a change for the order of the active
    // listing.
    EXPECT_EQ(saved->updated_at, saved->last_saved_at);
    EXPECT_FALSE(saved->is_dirty);
    EXPECT_EQ(saved->created_at, pad.created_at);
    EXPECT_EQ(reload(pad), *saved);
}

TEST_F(ScratchpadStorage, saving_into_an_archived_scratchpad_is_refused_and_writes_nothing) {
    auto pad = stored("u1", "Ideas");
    // Gives the pad accepted text first, so the refused save has something it could overwrite.
    ASSERT_TRUE(run(Scratchpad::update_content(pad.id, "u1", "kept", db())));
    auto archived_pad = run(Scratchpad::archive(pad.id, "u1", false, db()));
    ASSERT_TRUE(archived_pad);

    auto refused = run(Scratchpad::update_content(pad.id, "u1", "lost typing", db()));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), AppError::Kind::Validation);
    EXPECT_EQ(refused.error().display(), "Validation error: Cannot save an archived scratchpad; restore it first");
    // Compared with the record as archive returned it, so a refusal that still moved a time or a
    // flag would fail as well as one that replaced the text.
    EXPECT_EQ(reload(pad), *archived_pad);
}

// A save sent together with an archive, over one client: either it lands before the archive and
// is in the archived text, or it is refused; never answered as saved while the text is lost.
TEST_F(ScratchpadStorage, a_save_racing_an_archive_is_in_the_archived_text_or_refused) {
    // How the two operations interleave is not fixed, so many rounds are run; even rounds launch
    // the save first, odd ones the archive.
    for (int round = 0; round < 200; ++round) {
        SCOPED_TRACE(round);
        auto pad = stored("u1", "Ideas");
        ASSERT_TRUE(run(Scratchpad::update_content(pad.id, "u1", "before", db())));
        auto typed = "typed " + std::to_string(round);
        // Sent in either order; the first one sent is the first the engine sees.
        auto race = [&]() -> asio::awaitable<std::pair<Result<Scratchpad>, Result<Scratchpad>>> {
            auto executor = co_await asio::this_coro::executor;
            bool save_first = round % 2 == 0;
            // An asio awaitable does not run until it is awaited or spawned, so the order of these
            // two lines does not decide which operation goes first.
            auto save = Scratchpad::update_content(pad.id, "u1", typed, db());
            auto archive = Scratchpad::archive(pad.id, "u1", false, db());
            // The conditional moves from only the chosen awaitable, leaving the other whole for
            // the next line. With asio::deferred nothing is launched yet; the group starts both
            // when it is awaited.
            auto first = asio::co_spawn(executor, save_first ? std::move(save) : std::move(archive), asio::deferred);
            auto second = asio::co_spawn(executor, save_first ? std::move(archive) : std::move(save), asio::deferred);
            auto group = asio::experimental::make_parallel_group(std::move(first), std::move(second));
            auto [order, e1, r1, e2, r2] =
                co_await group.async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
            // r1 belongs to whichever operation was launched first, so the results are put back as
            // save, then archive. In round 1 the archive went first, and r2 is the save.
            if (save_first) co_return std::make_pair(std::move(r1), std::move(r2));
            co_return std::make_pair(std::move(r2), std::move(r1));
        };
        // The coroutine reaches its captures through the closure object, so race has to be a named
        // variable that lives until run returns.
        auto [saved, archived] = run(race());
        // Only the save may lose the race; the archive has to succeed in either order.
        ASSERT_TRUE(archived) << archived.error().debug();
        auto after = reload(pad);
        ASSERT_TRUE(after.is_archived);
        if (saved) {
            EXPECT_EQ(after.content, typed);
            EXPECT_LE(saved->last_saved_at, *after.archived_at);  // committed before the archive
        } else {
            EXPECT_EQ(saved.error().kind(), AppError::Kind::Validation) << saved.error().debug();
            // A refused save must leave the text of the earlier accepted one, neither empty nor
            // partly replaced.
            EXPECT_EQ(after.content, "before");
        }
        // By now the pad is archived whichever way the race went, so a further save has a single
        // permitted outcome and must leave the record untouched.
        auto late = run(Scratchpad::update_content(pad.id, "u1", "late", db()));
        ASSERT_FALSE(late);
        EXPECT_EQ(late.error().kind(), AppError::Kind::Validation);
        EXPECT_EQ(reload(pad), after);
    }
}

TEST_F(ScratchpadStorage, title_changes_apply_archived_or_not) {
    auto pad = stored("u1", "old");
    ASSERT_TRUE(run(Scratchpad::archive(pad.id, "u1", false, db())));
    // Read after archiving, so the times compared below differ only by what the title change does.
    auto before = reload(pad);
    ASSERT_TRUE(run(Scratchpad::update_title(pad.id, "u1", "", db())));
    auto after = reload(pad);
    EXPECT_EQ(after.title, "");
    // A rename counts as a change, yet archived_at stays. As archived pads list by archive time
    // first, it can only move a pad among those archived at the same instant.
    EXPECT_GT(after.updated_at, before.updated_at);
    EXPECT_TRUE(after.is_archived);
    EXPECT_EQ(after.archived_at, before.archived_at);
}

TEST_F(ScratchpadStorage, archive_and_restore_keep_the_marks_consistent) {
    auto pad = stored("u1", "Ideas");
    auto archived_pad = run(Scratchpad::archive(pad.id, "u1", false, db()));
    ASSERT_TRUE(archived_pad) << archived_pad.error().debug();
    EXPECT_TRUE(archived_pad->is_archived);
    EXPECT_EQ(archived_pad->archived_at, archived_pad->updated_at);
    EXPECT_FALSE(archived_pad->ingested_at);
    EXPECT_TRUE(active("u1").empty());
    EXPECT_EQ(archived("u1"), (std::vector<std::string>{"Ideas"}));

    // The ingested mark added later leaves archive time and listing order alone.
    auto ingested = run(Scratchpad::archive(pad.id, "u1", true, db()));
    ASSERT_TRUE(ingested) << ingested.error().debug();
    ASSERT_TRUE(ingested->ingested_at);
    EXPECT_EQ(ingested->archived_at, archived_pad->archived_at);
    EXPECT_EQ(ingested->updated_at, archived_pad->updated_at);
    auto again = run(Scratchpad::archive(pad.id, "u1", true, db()));
    ASSERT_TRUE(again);
    // Whole records are compared, so repeating the call may not refresh ingested_at, archived_at
    // or updated_at.
    EXPECT_EQ(*again, *ingested);
    // Passing false asks for no ingested mark but does not clear one already set; only restore
    // does that here.
    auto plain_again = run(Scratchpad::archive(pad.id, "u1", false, db()));
    ASSERT_TRUE(plain_again);
    EXPECT_EQ(*plain_again, *ingested);

    auto restored = run(Scratchpad::restore(pad.id, "u1", db()));
    ASSERT_TRUE(restored) << restored.error().debug();
    EXPECT_FALSE(restored->is_archived);
    EXPECT_FALSE(restored->archived_at);
    EXPECT_FALSE(restored->ingested_at);
    // Restoring counts as a change, unlike adding the ingested mark, so the pad returns to the
    // active listing with a new updated_at.
    EXPECT_GT(restored->updated_at, ingested->updated_at);
    EXPECT_EQ(active("u1"), (std::vector<std::string>{"Ideas"}));

    // Restoring a pad that is already active succeeds and returns it unchanged, with no new
    // updated_at.
    auto restored_again = run(Scratchpad::restore(pad.id, "u1", db()));
    ASSERT_TRUE(restored_again);
    EXPECT_EQ(*restored_again, *restored);
}

TEST_F(ScratchpadStorage, archiving_straight_into_ingestion_sets_one_time_for_all) {
    auto pad = stored("u1", "Ideas");
    // Here both marks are set in one step from the active state, so all three times agree. In the
    // two-step case above, archived_at keeps the value from the first call.
    auto ingested = run(Scratchpad::archive(pad.id, "u1", true, db()));
    ASSERT_TRUE(ingested) << ingested.error().debug();
    EXPECT_TRUE(ingested->is_archived);
    EXPECT_EQ(ingested->archived_at, ingested->updated_at);
    EXPECT_EQ(ingested->ingested_at, ingested->archived_at);
}

TEST_F(ScratchpadStorage, delete_removes_only_the_owners_scratchpad) {
    auto pad = stored("u1", "Ideas");
    ASSERT_TRUE(run(Scratchpad::remove(pad.id, "u1", db())));
    auto gone = run(Scratchpad::get_by_id(pad.id, "u1", db()));
    ASSERT_FALSE(gone);
    // NotFound shows that the record itself is gone; one that exists under another user gives Auth
    // instead.
    EXPECT_EQ(gone.error().kind(), AppError::Kind::NotFound);
}

TEST_F(ScratchpadStorage, every_operation_refuses_unknown_ids_and_other_users) {
    auto pad = stored("u1", "Ideas");
    ASSERT_TRUE(run(Scratchpad::update_content(pad.id, "u1", "mine", db())));
    // Taken after the content save, so the final comparison also covers the text that the refused
    // calls tried to replace.
    auto before = reload(pad);
    struct Case {
        const char* name;
        std::string id;
        std::string user;
        AppError::Kind kind;
        const char* message;
    };
    // Unlike a bare owner-checked patch, these operations tell the two situations apart: an
    // existing record of another user gives Auth, an unknown id gives NotFound.
    const Case cases[] = {
        {"another user", pad.id, "u2", AppError::Kind::Auth, "You don't have access to this scratchpad"},
        {"unknown id", "nope", "u1", AppError::Kind::NotFound, "Scratchpad not found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Result<void>> outcomes;
        // Some operations return a pad and others nothing, so the value is dropped and the error
        // kept to let one list hold every outcome.
        auto drop = [](auto r) { return r ? Result<void>{} : Result<void>(std::unexpected(r.error())); };
        outcomes.push_back(drop(run(Scratchpad::get_by_id(c.id, c.user, db()))));
        outcomes.push_back(drop(run(Scratchpad::update_content(c.id, c.user, "theirs", db()))));
        outcomes.push_back(run(Scratchpad::update_title(c.id, c.user, "theirs", db())));
        outcomes.push_back(run(Scratchpad::remove(c.id, c.user, db())));
        outcomes.push_back(drop(run(Scratchpad::archive(c.id, c.user, true, db()))));
        outcomes.push_back(drop(run(Scratchpad::restore(c.id, c.user, db()))));
        for (const auto& outcome : outcomes) {
            ASSERT_FALSE(outcome);
            EXPECT_EQ(outcome.error().kind(), c.kind);
            // message() gives the bare text, while display() puts the kind in front, as in the
            // refused save above.
            EXPECT_EQ(*outcome.error().message(), c.message);
        }
    }
    // One comparison after both cases covers every refused call, including the removal and the
    // archive, which would show as a missing record or changed marks.
    EXPECT_EQ(reload(pad), before);
}

}  // namespace
}  // namespace common::storage::types
