// System settings, visit counters and the built-in prompts: read rules over values, and the
// queries on a migrated database on the real engine.

#include <gtest/gtest.h>

#include "common/storage/types/analytics.hpp"
#include "common/storage/types/default_prompts.hpp"
#include "common/storage/types/system_settings.hpp"
#include "storage/types/row_edits.hpp"
#include "testing/database.hpp"

namespace common::storage::types {
namespace {

using surreal::Object;
using surreal::RecordId;
using surreal::Value;
using row_edits::with;
using row_edits::without;

// A complete row with all twelve fields and its id as a record id, the way the database returns
// it. The short texts differ from one another, and cases remove or replace single keys to test one
// rule at a time.
Object settings_row() {
    return Object{{"id", RecordId("system_settings", "current")},
                  {"registrations_enabled", true},
                  {"require_email_verification", false},
                  {"query_model", "q"},
                  {"processing_model", "p"},
                  {"embedding_model", "e"},
                  {"embedding_dimensions", 1536},
                  {"query_system_prompt", "qp"},
                  {"ingestion_system_prompt", "ip"},
                  {"image_processing_model", "im"},
                  {"image_processing_prompt", "imp"},
                  {"voice_processing_model", "v"}};
}

TEST(SystemSettingsRead, follows_the_read_rules) {
    struct Case {
        const char* name;
        Value row;
        const char* failure;  // null: reads
    };
    // The dimensions are tried at the edges of an unsigned 32-bit number: 4294967295 reads, while
    // 1 << 32, one more than that, and -1 both fail with the field's name. In the case with two
    // missing keys, `query_model` is named because it is declared earlier, whatever the order of
    // removal.
    const Case cases[] = {
        {"record id reads as current", settings_row(), nullptr},
        {"plain text current reads the same", with(settings_row(), "id", "current"), nullptr},
        {"an extra key", with(settings_row(), "theme", "dark"), nullptr},
        {"without voice_processing_model", without(settings_row(), "voice_processing_model"),
         "missing field `voice_processing_model`"},
        {"first missing in field order is named",
         without(without(settings_row(), "image_processing_prompt"), "query_model"), "missing field `query_model`"},
        {"dimensions of -1", with(settings_row(), "embedding_dimensions", -1), "field `embedding_dimensions`"},
        {"dimensions beyond u32", with(settings_row(), "embedding_dimensions", std::int64_t{1} << 32),
         "field `embedding_dimensions`"},
        {"dimensions largest u32", with(settings_row(), "embedding_dimensions", std::int64_t{4294967295}), nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto read = from_stored<SystemSettings>(c.row);
        if (c.failure) {
            ASSERT_FALSE(read);
            EXPECT_NE(read.error().message.find(c.failure), std::string::npos) << read.error().message;
            // Goes on to the next case, since a failed read holds no record for the checks below.
            continue;
        }
        ASSERT_TRUE(read) << read.error().message;
        // Both id forms, the record id and plain text, have to end up as the bare key.
        EXPECT_EQ(read->id, "current");
    }
}

TEST(SystemSettingsForms, template_form_has_the_twelve_keys_in_order) {
    auto read = from_stored<SystemSettings>(settings_row());
    ASSERT_TRUE(read);
    auto shown = to_template(*read);
    std::vector<std::string> keys;
    for (const auto& [key, value] : shown.as_map()) keys.push_back(key);
    // Nothing is held back from templates here, so the list equals the declared fields. A new
    // settings field has to be added at its declared position.
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "registrations_enabled", "require_email_verification",
                                              "query_model", "processing_model", "embedding_model",
                                              "embedding_dimensions", "query_system_prompt",
                                              "ingestion_system_prompt", "image_processing_model",
                                              "image_processing_prompt", "voice_processing_model"}));
    // The number stays a number and is not turned into text, so templates can compare it or
    // calculate with it.
    EXPECT_EQ(shown.get_attr("embedding_dimensions"), jinja::Value(1536));
}

TEST(AnalyticsRead, needs_both_counters) {
    const Object row{{"id", RecordId("analytics", "current")}, {"page_loads", 3}, {"visitors", 1}};
    auto read = from_stored<Analytics>(row);
    ASSERT_TRUE(read) << read.error().message;
    // The members are id, page loads and visitors in that order, so 3 and 1 would be swapped if
    // the reader mixed up the counters.
    EXPECT_EQ(*read, (Analytics{"current", 3, 1}));
    // Both counters are removed, `visitors` first, but the error names `page_loads` because it
    // comes first in field order.
    auto missing = from_stored<Analytics>(without(without(row, "visitors"), "page_loads"));
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().message.find("missing field `page_loads`"), std::string::npos);
}

// Counts newlines and adds one for the last line, which has no newline after it: "a\nb" gives 2
// and an empty text gives 1. A text ending in a newline would count one line too many.
std::size_t lines_of(std::string_view text) {
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
}

TEST(DefaultPrompts, have_their_sizes_and_line_counts) {
    struct Case {
        const char* name;
        std::string_view text;
        std::size_t bytes;
        std::size_t lines;
        std::string_view first_line;
        std::string_view last_line;
    };
    // Sizes are in bytes, not characters. Any edit to a prompt that changes its length has to
    // update the numbers here, and the texts at both ends help to show which part moved.
    const Case cases[] = {
        {"query", DEFAULT_QUERY_SYSTEM_PROMPT, 1494, 21, "You are a knowledgeable assistant with access",
         "\"I apologize, but the provided context doesn't contain information about [topic]\""},
        {"ingestion", DEFAULT_INGRESS_ANALYSIS_SYSTEM_PROMPT, 2084, 34, "You are an AI assistant.",
         "9. A new relationship MUST include a newly created KnowledgeEntity."},
        {"image", DEFAULT_IMAGE_PROCESSING_PROMPT, 409, 6, "Analyze this image and respond based on its primary content:",
         "Respond directly with the analysis."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.text.size(), c.bytes);
        EXPECT_EQ(lines_of(c.text), c.lines);
        EXPECT_TRUE(c.text.starts_with(c.first_line));
        EXPECT_TRUE(c.text.ends_with(c.last_line));
        // A carriage return would slip in if the prompt's source were saved with Windows line
        // endings, and it would also change the byte counts.
        EXPECT_EQ(c.text.find("\r"), std::string_view::npos);
    }
    EXPECT_NE(DEFAULT_IMAGE_PROCESSING_PROMPT.find("under a \"Text:\" heading."), std::string_view::npos);
    // Pins a place where an escaped quote is followed by one newline and the next item, with no
    // empty line between them.
    EXPECT_NE(DEFAULT_INGRESS_ANALYSIS_SYSTEM_PROMPT.find("to indicate the related entity\"\n6. "), std::string_view::npos);
}

// Fixture for the tests that need a real database. Its helpers wait for each operation through
// `run`, so the tests read as plain sequences of steps.
class SettingsStorage : public ::testing::database::DatabaseTest {
protected:
    // The tests below count on the records and field definitions that the migrations create, so
    // this has to stay true for all of them.
    bool migrated() const override { return true; }

    // Uses EXPECT because a fatal ASSERT can only stand in a function that returns void. After a
    // failed load it returns default settings, so the test carries on and reports further
    // mismatches.
    SystemSettings current() {
        auto settings = run(SystemSettings::get_current(db()));
        EXPECT_TRUE(settings) << settings.error().debug();
        return settings ? *settings : SystemSettings{};
    }

    // Checks every statement in the text, so a script of several statements cannot fail halfway
    // unnoticed. The ASSERT ends only this helper, and the calling test continues after it.
    void run_ok(std::string statement) {
        auto answer = run(db().query(std::move(statement)));
        auto ok = expect_all_ok(answer);
        ASSERT_TRUE(ok) << ok.error().display();
    }
};

TEST_F(SettingsStorage, a_new_database_holds_the_seeded_settings) {
    // Nothing has been written yet, so these values come from the migrations alone. A migration
    // that changes a seeded model or flag has to be matched here.
    auto settings = current();
    EXPECT_EQ(settings.id, "current");
    EXPECT_TRUE(settings.registrations_enabled);
    EXPECT_FALSE(settings.require_email_verification);
    EXPECT_EQ(settings.query_model, "gpt-4o-mini");
    EXPECT_EQ(settings.processing_model, "gpt-4o-mini");
    EXPECT_EQ(settings.embedding_model, "text-embedding-3-small");
    EXPECT_EQ(settings.embedding_dimensions, 1536u);
    EXPECT_EQ(settings.image_processing_model, "gpt-4o-mini");
    EXPECT_EQ(settings.voice_processing_model, "whisper-1");
    EXPECT_TRUE(settings.query_system_prompt.starts_with("You are a knowledgeable assistant"));
    // The seeded prompts lack the defaults' empty lines.
    EXPECT_NE(settings.query_system_prompt, DEFAULT_QUERY_SYSTEM_PROMPT);
    EXPECT_NE(settings.ingestion_system_prompt, DEFAULT_INGRESS_ANALYSIS_SYSTEM_PROMPT);
    // Three bytes fewer than the 2084 of the built-in ingestion prompt, so the seeded text and the
    // constant have to be kept apart.
    EXPECT_EQ(settings.ingestion_system_prompt.size(), 2081u);
    EXPECT_NE(settings.image_processing_prompt, DEFAULT_IMAGE_PROCESSING_PROMPT);
    EXPECT_FALSE(settings.image_processing_prompt.empty());
}

TEST_F(SettingsStorage, missing_or_unreadable_settings_are_told_apart) {
    // As a record from before the field's migration: the field's definition did not exist yet.
    run_ok("REMOVE FIELD voice_processing_model ON system_settings; UPDATE system_settings:current UNSET voice_processing_model;");
    // The record exists but lacks a required field, so the result is a database error that names
    // the field. Reporting it as not found would hide a damaged record.
    auto broken = run(SystemSettings::get_current(db()));
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().kind(), AppError::Kind::Database);
    EXPECT_NE(broken.error().display().find("missing field `voice_processing_model`"), std::string::npos);

    run_ok("DELETE system_settings:current;");
    auto missing = run(SystemSettings::get_current(db()));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().display(), "Not found: System settings not found");

    // The stored record is gone by now, so the settings come from a hand-made row. Before and
    // after are the same object, and the update must still fail although no field differs.
    auto loaded = from_stored<SystemSettings>(settings_row());
    auto update = run(SystemSettings::update(*loaded, *loaded, db()));
    ASSERT_FALSE(update);
    EXPECT_EQ(update.error().display(), "Validation error: Something went wrong updating the settings");
    // Looking up an absent record succeeds with an empty optional, so the lookup itself and the
    // absence are checked separately.
    auto still_missing = run(db().get_item<SystemSettings>("current"));
    ASSERT_TRUE(still_missing);
    EXPECT_FALSE(*still_missing) << "an update never creates the record";
}

TEST_F(SettingsStorage, update_writes_the_changed_fields_and_returns_the_record) {
    auto loaded = current();
    auto changed = loaded;
    changed.registrations_enabled = false;
    // The update takes the settings as they were loaded and as they should become. It returns the
    // stored record, which is compared here and then loaded once more to show that the change was
    // really saved.
    auto after = run(SystemSettings::update(loaded, changed, db()));
    ASSERT_TRUE(after) << after.error().debug();
    EXPECT_EQ(*after, changed);
    EXPECT_EQ(current(), changed);

    // Starts from the settings just saved, so only the dimensions and the query prompt differ
    // between the two arguments of the next update.
    auto bigger = changed;
    bigger.embedding_dimensions = 3072;
    bigger.query_system_prompt = std::string(DEFAULT_QUERY_SYSTEM_PROMPT);
    after = run(SystemSettings::update(changed, bigger, db()));
    ASSERT_TRUE(after) << after.error().debug();
    EXPECT_EQ(*after, bigger);
    // Reads the field without going through SystemSettings, whose conversion could hide a number
    // stored in another kind. ONLY together with VALUE gives the bare number instead of a list of
    // rows.
    auto raw = run(db().query("SELECT VALUE embedding_dimensions FROM ONLY system_settings:current;"));
    auto stored = statement_value(raw, 0);
    ASSERT_TRUE(stored);
    EXPECT_EQ((*stored)->as_int(), 3072) << "kept as an integer";
}

TEST_F(SettingsStorage, two_overlapping_edits_of_different_fields_both_stay) {
    // Both views are loaded before either edit is saved, as when two people have the settings page
    // open at once.
    auto first_view = current();
    auto second_view = current();

    auto models = first_view;
    models.query_model = "gpt-4.1";
    auto signups = second_view;
    signups.registrations_enabled = false;
    ASSERT_TRUE(run(SystemSettings::update(first_view, models, db())));
    // `second_view` still holds the old query model, but so does `signups`, so the model does not
    // count as changed and is not written. Comparing with the stored record instead would undo the
    // first edit.
    auto after = run(SystemSettings::update(second_view, signups, db()));
    ASSERT_TRUE(after) << after.error().debug();
    EXPECT_EQ(after->query_model, "gpt-4.1") << "the second edit did not write back the stale model";
    EXPECT_FALSE(after->registrations_enabled);
}

TEST_F(SettingsStorage, counters_count_in_the_database) {
    auto seeded = run(Analytics::get_current(db()));
    ASSERT_TRUE(seeded) << seeded.error().debug();
    // The migrations create the counters at zero, and the exact totals below depend on that start.
    EXPECT_EQ(*seeded, (Analytics{"current", 0, 0}));

    // The caller passes no count, so two calls cannot both write a total worked out from the same
    // old value. The second call returns 2 page loads with the visitors untouched.
    ASSERT_TRUE(run(Analytics::increment_page_loads(db())));
    auto twice = run(Analytics::increment_page_loads(db()));
    ASSERT_TRUE(twice);
    EXPECT_EQ(*twice, (Analytics{"current", 2, 0}));
    auto visitor = run(Analytics::increment_visitors(db()));
    ASSERT_TRUE(visitor);
    EXPECT_EQ(*visitor, (Analytics{"current", 2, 1}));
    auto loaded = run(Analytics::get_current(db()));
    ASSERT_TRUE(loaded);
    // Loading again shows that the record returned by the last increment is what the database
    // holds.
    EXPECT_EQ(*loaded, *visitor);
}

TEST_F(SettingsStorage, missing_counters_fail_without_being_created) {
    run_ok("DELETE analytics:current;");
    auto loaded = run(Analytics::get_current(db()));
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().display(), "Not found: Analytics not found");
    // Both increments are static functions with the same signature, so plain function pointers can
    // run them through the same checks.
    for (auto* increment : {&Analytics::increment_page_loads, &Analytics::increment_visitors}) {
        auto counted = run((*increment)(db()));
        ASSERT_FALSE(counted);
        // A failed increment gives a validation error, whereas loading the missing record gives a
        // not-found error. Callers that tell errors apart by kind see two different ones.
        EXPECT_EQ(counted.error().display(), "Validation error: Failed to update analytics");
    }
    auto still = run(db().get_item<Analytics>("current"));
    ASSERT_TRUE(still);
    // Neither increment may create the record as a side effect, so it must still be absent after
    // both attempts.
    EXPECT_FALSE(*still);
}

TEST_F(SettingsStorage, counts_the_user_accounts) {
    auto none = run(Analytics::get_users_amount(db()));
    ASSERT_TRUE(none) << none.error().debug();
    // A migrated database has no accounts, and counting none is a success with 0, not an error.
    EXPECT_EQ(*none, 0);
    for (const char* email : {"a@x", "b@x", "c@x"}) {
        // Made afresh in each round because the query call takes it over by move. The email is
        // bound as a parameter and so is never spliced into the statement text.
        Object params;
        params.append("email", email);
        auto answer = run(db().query("CREATE user CONTENT {email: $email, password: 'h', anonymous: false, admin: false, "
                                     "timezone: 'UTC', created_at: time::now(), updated_at: time::now()};",
                                     std::move(params)));
        // Confirms that each account was really created, so a wrong total at the end points to the
        // counting and not to a refused insert.
        ASSERT_TRUE(expect_ok(answer, 0)) << email;
    }
    auto three = run(Analytics::get_users_amount(db()));
    ASSERT_TRUE(three) << three.error().debug();
    EXPECT_EQ(*three, 3);
}

}  // namespace
}  // namespace common::storage::types
