// The account record over values alone: its read, template and debug forms, the session
// questions, the time-zone check and the key digest.

#include <gtest/gtest.h>

#include <algorithm>

#include "common/storage/types/user.hpp"
#include "platform/log/testing.hpp"
#include "storage/types/row_edits.hpp"

namespace common::storage::types {
namespace {

using platform::log::Level;
using platform::log::testing::CaptureSink;
using surreal::Datetime;
using surreal::Object;
using surreal::Value;
using row_edits::with;
using row_edits::without;

// The log target under which the time-zone warning is expected; a warning under another target
// wouldn't match.
constexpr std::string_view kTarget = "common::storage::types::user";

// A complete row but for api_key, which is left out so that every test starting from it also
// covers an account without a key. Cases change single fields of a copy.
Object stored_user() {
    return Object{{"id", surreal::RecordId("user", "u-1")},
                  {"created_at", Datetime{1746309025, 120000000}},
                  {"updated_at", Datetime{1746309025, 120000000}},
                  {"email", "ada@example.com"},
                  {"password", "$argon2id$v=19$m=19456,t=2,p=1$c2FsdA$aGFzaA"},
                  {"anonymous", false},
                  {"admin", true},
                  {"timezone", "Europe/Berlin"}};
}

TEST(UserRecord, reads_stored_rows_by_the_rules) {
    struct Case {
        const char* name;
        Object row;
        // Null when the row must read; otherwise a piece of text that the error message has to
        // contain.
        const char* failure;
    };
    auto base = stored_user();
    // The time zone and the API key may be missing, the other fields tried here may not. A field
    // of the wrong type is an error too, not converted: "yes" is no flag.
    const Case cases[] = {
        {"a complete row", base, nullptr},
        {"an extra key", with(base, "user_id", "x"), nullptr},
        {"no timezone reads as empty", without(base, "timezone"), nullptr},
        {"no api_key reads as none", base, nullptr},
        {"no email", without(base, "email"), "missing field `email`"},
        {"no password", without(base, "password"), "missing field `password`"},
        {"no admin", without(base, "admin"), "missing field `admin`"},
        {"no anonymous", without(base, "anonymous"), "missing field `anonymous`"},
        {"a text for a flag", with(base, "admin", "yes"), "field `admin`"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        auto read = from_stored<User>(Value(row.row));
        if (row.failure) {
            ASSERT_FALSE(read);
            // Only part of the message is compared, so its wording around the field name may
            // change.
            EXPECT_NE(read.error().message.find(row.failure), std::string::npos) << read.error().message;
            continue;
        }
        ASSERT_TRUE(read) << read.error().message;
        EXPECT_EQ(read->id, "u-1");
        EXPECT_FALSE(read->api_key);
        // The one expected value that differs between the readable rows: without the field the
        // time zone is an empty text, with no default filled in.
        EXPECT_EQ(read->timezone, row.row.contains("timezone") ? "Europe/Berlin" : "");
    }
}

TEST(UserRecord, template_form_has_no_password_and_none_for_a_missing_key) {
    auto user = *from_stored<User>(Value(stored_user()));
    auto value = to_template(user);
    std::vector<std::string> keys;
    for (const auto& [key, _] : value.as_map()) keys.push_back(key);
    // The comparison is exact and in order, so a field newly added to the template form fails here
    // until it is listed. That keeps the password from slipping in unnoticed.
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "created_at", "updated_at", "email", "anonymous", "api_key",
                                              "admin", "timezone"}));
    // The key is present with a none value rather than left out, so a template can ask for it
    // without a special case.
    EXPECT_TRUE(value.as_map().find("api_key")->is_none());
    // The stored 120000000 nanoseconds appear as .120, cut to milliseconds and written in UTC.
    EXPECT_EQ(value.as_map().find("created_at")->as_string(), "2025-05-03T21:50:25.120Z");
}

TEST(UserRecord, debug_form_shows_neither_password_hash_nor_api_key) {
    auto user = *from_stored<User>(Value(stored_user()));
    // The field holds the digest, not the key itself, and even the digest must stay out of the
    // debug text.
    user.api_key = api_key_digest("vk_0123456789abcdef0123456789abcdef");
    auto text = debug_string(user);
    // The stored hash begins with its algorithm's name, so finding no "argon2" means that start of
    // the hash isn't shown.
    EXPECT_EQ(text.find("argon2"), std::string::npos) << text;
    EXPECT_EQ(text.find(*user.api_key), std::string::npos) << text;
    // Guards against passing for the wrong reason: an empty debug text would satisfy both checks
    // above.
    EXPECT_NE(text.find("ada@example.com"), std::string::npos) << text;
}

// All four combinations are tried, so an admin flag that influenced any of the answers would show.
TEST(UserRecord, anonymous_alone_decides_the_session_questions) {
    for (bool anonymous : {false, true}) {
        for (bool admin : {false, true}) {
            SCOPED_TRACE(testing::Message() << "anonymous " << anonymous << " admin " << admin);
            User user;
            user.anonymous = anonymous;
            user.admin = admin;
            EXPECT_EQ(user.is_authenticated(), !anonymous);
            EXPECT_EQ(user.is_active(), !anonymous);
            EXPECT_EQ(user.is_anonymous(), anonymous);
        }
    }
}

TEST(ValidateTimezone, known_names_pass_unchanged_and_silently) {
    // The sink has to exist before the calls, as it collects what is logged while it lives.
    CaptureSink sink;
    // Older aliases such as "Zulu" and "US/Eastern" are accepted as they are and not replaced by
    // the name of the zone they stand for.
    for (const char* name : {"Europe/Berlin", "UTC", "Etc/UTC", "GMT", "Zulu", "US/Eastern", "Europe/Oslo"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(validate_timezone(name), name);
    }
    EXPECT_TRUE(sink.events().empty());
}

TEST(ValidateTimezone, anything_else_becomes_utc_with_a_warning) {
    struct Case {
        const char* input;
        const char* message;
    };
    // Names are matched exactly: wrong case or a leading blank is enough to fall back, and the
    // input isn't trimmed or corrected. "localtime" and "posixrules" can be found among a system's
    // zone files but aren't zone names. The warning quotes the input unchanged.
    const Case cases[] = {
        {"utc", "Invalid timezone 'utc' received, defaulting to UTC"},
        {"", "Invalid timezone '' received, defaulting to UTC"},
        {" Europe/Berlin", "Invalid timezone ' Europe/Berlin' received, defaulting to UTC"},
        {"Europe/berlin", "Invalid timezone 'Europe/berlin' received, defaulting to UTC"},
        {"Mars/Olympus", "Invalid timezone 'Mars/Olympus' received, defaulting to UTC"},
        {"localtime", "Invalid timezone 'localtime' received, defaulting to UTC"},
        {"posixrules", "Invalid timezone 'posixrules' received, defaulting to UTC"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.input);
        // A new sink for each row, so a warning from an earlier one can't satisfy the check.
        CaptureSink sink;
        EXPECT_EQ(validate_timezone(row.input), "UTC");
        EXPECT_TRUE(sink.contains(Level::Warn, kTarget, row.message));
    }
}

TEST(TimezoneNames, offer_iana_names_only) {
    auto names = timezone_names();
    ASSERT_FALSE(names.empty());
    EXPECT_EQ(names.front(), "Africa/Abidjan");
    EXPECT_EQ(names.back(), "Zulu");
    // Binary search works only on a sorted list, so these lookups rely on the names being in
    // ascending order.
    EXPECT_TRUE(std::ranges::binary_search(names, "Europe/Berlin"));
    EXPECT_TRUE(std::ranges::binary_search(names, "UTC"));
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        EXPECT_NE(name, "localtime");
        EXPECT_NE(name, "posixrules");
        // System zone directories may hold whole copies of the zones under these two prefixes;
        // offering them would list each place several times.
        EXPECT_FALSE(name.starts_with("posix/") || name.starts_with("right/"));
    }
}

TEST(ApiKeyDigest, is_the_sha256_hex_of_the_key) {
    // The digest is plain SHA-256 in lower-case hex, without a salt, so the same key gives the
    // same 64 characters each time and can be found by comparing digests.
    EXPECT_EQ(api_key_digest("abc"), "ba7636373b41d9e2f21ad155e806639ad2ece9a3b7841b1c721466f4d865d212");
    EXPECT_EQ(api_key_digest(""), "e3b021cf675f0899c37facfd21ee4521f41936ef885fcc8988be15649731e707");
}

TEST(DashboardStatsRecord, template_form_has_the_eight_counters_in_order) {
    // Eight different values, so two counters swapped in the template form can't go unnoticed.
    DashboardStats stats{1, 2, 3, 4, 5, 6, 7, 8};
    auto value = to_template(stats);
    std::vector<std::pair<std::string, std::int64_t>> items;
    for (const auto& [key, item] : value.as_map()) items.emplace_back(key, item.as_int());
    EXPECT_EQ(items, (std::vector<std::pair<std::string, std::int64_t>>{
                         {"total_documents", 1}, {"new_documents_week", 2}, {"total_entities", 3},
                         {"new_entities_week", 4}, {"total_conversations", 5}, {"new_conversations_week", 6},
                         {"total_text_chunks", 7}, {"new_text_chunks_week", 8}}));
}

}  // namespace
}  // namespace common::storage::types
