// One record of one owner on the real engine: field patches applied together in order, never
// to another user's record, never creating one. (The owner check of loading is tested through
// the record types that use it.)

#include <gtest/gtest.h>

#include "common/storage/types/owned_record.hpp"
#include "common/storage/types/scratchpad.hpp"
#include "testing/database.hpp"

namespace common::storage::types {
namespace {

// Exercises patch_owned_record against a migrated database. Each test stores a scratchpad owned by
// u1, sends a FieldPatch, and then reads the record back, since the call's own result does not
// show what was kept. The pad returned by stored() is the value built in memory, so where nothing
// may change it serves as the expected record, and comparing it with load() also relies on storing
// and loading keeping every compared field.
class OwnedRecord : public ::testing::database::DatabaseTest {
protected:
    bool migrated() const override { return true; }

    Scratchpad stored() {
        auto pad = Scratchpad::make("u1", "title");
        auto result = run(db().store_item(pad));
        EXPECT_TRUE(result && *result);
        return pad;
    }

    // A failed read and a missing record both come back empty, but only the failure is flagged
    // here, so callers may take an empty result as absence.
    std::optional<Scratchpad> load(const std::string& id) {
        auto loaded = run(db().get_item<Scratchpad>(id));
        EXPECT_TRUE(loaded) << loaded.error().debug();
        return loaded ? *loaded : std::nullopt;
    }
};

TEST_F(OwnedRecord, applies_replacements_and_removals_of_the_owners_record) {
    auto pad = stored();
    auto when = utc_now();
    FieldPatch patch;
    patch.replace("is_archived", true)
        .replace("archived_at", serialize_datetime(when))
        .replace("ingested_at", serialize_datetime(when));
    auto patched = run(patch_owned_record(db(), "scratchpad", pad.id, "u1", patch, "gone"));
    ASSERT_TRUE(patched) << patched.error().debug();
    auto after = load(pad.id);
    ASSERT_TRUE(after);
    EXPECT_TRUE(after->is_archived);
    EXPECT_EQ(after->archived_at, when) << "kept as a datetime to the nanosecond";

    FieldPatch undo;
    // The second removal of ingested_at meets a field already gone, and the replacement placed
    // last shows that such removals do not stop the rest of the patch.
    undo.remove("ingested_at").remove("ingested_at").remove("never_there").replace("title", "second");
    patched = run(patch_owned_record(db(), "scratchpad", pad.id, "u1", undo, "gone"));
    ASSERT_TRUE(patched) << "removing an absent field is no failure: " << patched.error().debug();
    after = load(pad.id);
    ASSERT_TRUE(after);
    EXPECT_FALSE(after->ingested_at);
    EXPECT_EQ(after->title, "second");
}

TEST_F(OwnedRecord, leaves_other_users_and_missing_records_alone) {
    auto pad = stored();
    struct Case {
        const char* name;
        std::string id;
        std::string user;
    };
    // All cases must give the same error, so a caller cannot tell another user's record from a
    // missing one.
    const Case cases[] = {
        {"another user's record", pad.id, "u2"},
        {"no record under the id", "missing", "u1"},
        {"an id that looks like query text", "x` SET title = 'owned'; --", "u1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FieldPatch patch;
        patch.replace("title", "taken");
        auto patched = run(patch_owned_record(db(), "scratchpad", c.id, c.user, patch, "Scratchpad not found"));
        ASSERT_FALSE(patched);
        EXPECT_EQ(patched.error().display(), "Not found: Scratchpad not found");
        // The first case's id does exist, so loading it would succeed; that record is compared
        // whole after the loop.
        if (c.id != pad.id) {
            EXPECT_FALSE(load(c.id)) << "an update never creates the record";
        }
    }
    EXPECT_EQ(load(pad.id), pad);
}

TEST_F(OwnedRecord, a_value_the_schema_refuses_is_a_database_error_and_changes_nothing) {
    auto pad = stored();
    FieldPatch patch;
    // The valid title comes first, so finding it unchanged shows that a refused field takes the
    // whole patch down with it.
    patch.replace("title", "changed").replace("is_dirty", "not a bool");
    auto patched = run(patch_owned_record(db(), "scratchpad", pad.id, "u1", patch, "gone"));
    ASSERT_FALSE(patched);
    EXPECT_EQ(patched.error().kind(), AppError::Kind::Database);
    EXPECT_EQ(load(pad.id), pad);
}

}  // namespace
}  // namespace common::storage::types
