// The record contract over values alone: the read form's rules, the written form, the template
// form, the debug form, program-made ids and the statement readers.

#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <set>

#include "common/storage/types/query_answer.hpp"
#include "common/storage/types/stored_object.hpp"
#include "storage/db/sample_record.hpp"
#include "storage/types/row_edits.hpp"

namespace common::storage::types {
namespace {

using surreal::Array;
using surreal::Datetime;
using surreal::Object;
using surreal::RecordId;
using surreal::Value;
using row_edits::with;
using row_edits::without;
using sample::Attachment;
using sample::SampleRecord;
using sample::Shade;

// Builds an expected time from whole seconds since the epoch plus nanoseconds, going through
// Datetime so that it compares directly with a record's Timestamp. Leaving out the second argument
// gives a whole second.
Timestamp at(std::int64_t seconds, std::uint32_t nanoseconds = 0) {
    return Datetime{seconds, nanoseconds}.to_time_point();
}

// Seconds since the epoch for the UTC time in the name: midnight on 2025-01-02 is 1735776000, and
// 3 h 4 min 5 s adds 11045. The RFC 3339 cases rely on this match.
constexpr std::int64_t k2025_01_02T03_04_05 = 1735787045;

// The fewest keys a sample row needs; each case changes it.
Object minimal_row() {
    // The keys left out, such as the timestamps, the count and the optional fields, are those a
    // read can do without. Dropping any more makes each case that builds on this row fail with a
    // missing field.
    return Object{{"id", "abc"},          {"owner_id", "u1"}, {"title", "Title"}, {"shade", "Light"},
                  {"embedding", Array{}}, {"password_hash", "$argon2id$x"}};
}

// Adds the pair at the end even when the key is already there, which is how the duplicate cases
// get a row that holds `title` or `score` twice. The row is taken by value, so the caller's object
// stays as it was.
Object appended(Object row, std::string key, Value value) {
    row.append(std::move(key), std::move(value));
    return row;
}

// One row with either a check of the record read from it or a fragment of the expected error. A
// case with a null check has to set `failure`, because the test hands it to std::string::find,
// which must not get a null pointer.
struct ReadCase {
    const char* name;
    Value row;
    std::function<void(const SampleRecord&)> check;  // null when the read must fail
    const char* failure = nullptr;                   // a part of the failure's text
};

std::vector<ReadCase> read_cases() {
    // The edits leave this row as it is, so a case that passes plain `base` after edited ones
    // still reads id "abc" and finds no timestamps. A case therefore shows the effect of its own
    // change alone.
    Object base = minimal_row();
    // The id cases fix one rule: text is kept whole, even "text_chunk:abc", while a record id
    // gives only its key as text, so a key of -7 reads as "-7". A map counts as a record id only
    // with both `tb` and `id`. Anything else is an error that names the field, and nested errors
    // add one prefix per level.
    return {
        {"record id of text_chunk gives its text key", with(base, "id", RecordId("text_chunk", "abc")),
         [](const auto& r) { EXPECT_EQ(r.id, "abc"); }},
        {"plain text id stays", base, [](const auto& r) { EXPECT_EQ(r.id, "abc"); }},
        {"plain text with a table prefix stays whole", with(base, "id", "text_chunk:abc"),
         [](const auto& r) { EXPECT_EQ(r.id, "text_chunk:abc"); }},
        {"record id with number key 42", with(base, "id", RecordId("t", 42)),
         [](const auto& r) { EXPECT_EQ(r.id, "42"); }},
        {"record id with number key -7", with(base, "id", RecordId("t", -7)),
         [](const auto& r) { EXPECT_EQ(r.id, "-7"); }},
        {"record id with a UUID key is hyphenated lower case",
         with(base, "id", RecordId("t", *surreal::Uuid::parse("0B9E1A53-2A44-4C5E-9D44-3B7C2F5B1A10"))),
         [](const auto& r) { EXPECT_EQ(r.id, "0b9e1a53-2a44-4c5e-9d44-3b7c2f5b1a10"); }},
        {"record id with an array key in text notation", with(base, "id", RecordId("t", Array{1, "a"})),
         [](const auto& r) { EXPECT_EQ(r.id, "[1, 'a']"); }},
        {"record id as a map of tb and id", with(base, "id", Object{{"tb", "text_chunk"}, {"id", "abc"}}),
         [](const auto& r) { EXPECT_EQ(r.id, "abc"); }},
        {"id rule serves other id fields too", with(base, "owner_id", RecordId("user", "u9")),
         [](const auto& r) { EXPECT_EQ(r.owner_id, "u9"); }},
        {"number id fails", with(base, "id", 42), nullptr,
         "field `id`: invalid type: int `42`, expected a string or a Thing"},
        {"boolean id fails", with(base, "id", true), nullptr, "expected a string or a Thing"},
        {"NONE id fails", with(base, "id", Value::none()), nullptr, "expected a string or a Thing"},
        {"map without id fails", with(base, "id", Object{{"tb", "text_chunk"}}), nullptr,
         "field `id`: missing field `id`"},
        {"map without tb fails", with(base, "id", Object{{"id", "abc"}}), nullptr, "field `id`: missing field `tb`"},
        {"missing timestamps read as the epoch", base,
         [](const auto& r) {
             // A value-initialised Timestamp is the epoch itself, so a missing time gives 1970 and
             // no error, whereas a missing `title` or `embedding` makes the read fail.
             EXPECT_EQ(r.created_at, Timestamp{});
             EXPECT_EQ(r.updated_at, Timestamp{});
         }},
        {"database datetime is used unchanged", with(base, "created_at", Datetime{k2025_01_02T03_04_05, 120}),
         [](const auto& r) { EXPECT_EQ(r.created_at, at(k2025_01_02T03_04_05, 120)); }},
        {"RFC 3339 text is accepted", with(base, "created_at", "2025-01-02T03:04:05Z"),
         [](const auto& r) { EXPECT_EQ(r.created_at, at(k2025_01_02T03_04_05)); }},
        {"RFC 3339 text with an offset becomes UTC", with(base, "updated_at", "2025-01-02T04:04:05+01:00"),
         [](const auto& r) { EXPECT_EQ(r.updated_at, at(k2025_01_02T03_04_05)); }},
        {"timestamp of another kind fails", with(base, "created_at", 5), nullptr,
         "field `created_at`: invalid type: int `5`, expected a datetime"},
        {"text that is no time fails", with(base, "created_at", "yesterday"), nullptr,
         "field `created_at`: invalid value: string \"yesterday\", expected an RFC 3339 date and time"},
        {"extra computed keys are skipped", with(with(base, "score", 0.75), "distance", 0.2),
         [](const auto& r) { EXPECT_EQ(r.title, "Title"); }},
        {"keys in any order", Object{{"password_hash", "h"}, {"embedding", Array{}}, {"shade", "Dark"},
                                     {"title", "T"}, {"owner_id", "u1"}, {"id", "abc"}},
         [](const auto& r) {
             // The row lists its keys in exactly the reverse of the declared order, so a reader
             // that matched by position would put the password hash into the id.
             EXPECT_EQ(r.shade, Shade::Dark);
             EXPECT_EQ(r.id, "abc");
         }},
        {"a declared key twice fails", appended(base, "title", "Again"), nullptr, "duplicate field `title`"},
        {"an undeclared key twice fails", appended(appended(base, "score", 1), "score", 2), nullptr,
         "duplicate field `score`"},
        {"missing required field is named", without(base, "title"), nullptr, "missing field `title`"},
        {"missing required list is named", without(base, "embedding"), nullptr, "missing field `embedding`"},
        {"enum by exact variant name", with(base, "shade", "Dark"),
         [](const auto& r) { EXPECT_EQ(r.shade, Shade::Dark); }},
        {"enum in another case fails", with(base, "shade", "light"), nullptr,
         "field `shade`: unknown variant `light`, expected one of `Light` or `Dark`"},
        {"optional fields missing read as absent", base,
         [](const auto& r) {
             // Absence is tested on each optional separately, since text, time, JSON and nested
             // records are different kinds of value that must all accept a missing key.
             EXPECT_FALSE(r.archived_at);
             EXPECT_FALSE(r.note);
             EXPECT_FALSE(r.metadata);
             EXPECT_FALSE(r.attachment);
         }},
        {"optional timestamp NONE reads as absent", with(base, "archived_at", Value::none()),
         [](const auto& r) { EXPECT_FALSE(r.archived_at); }},
        {"optional timestamp NULL reads as absent", with(base, "archived_at", Value::null()),
         [](const auto& r) { EXPECT_FALSE(r.archived_at); }},
        {"optional timestamp present", with(base, "archived_at", Datetime{k2025_01_02T03_04_05, 0}),
         [](const auto& r) { EXPECT_EQ(r.archived_at, at(k2025_01_02T03_04_05)); }},
        {"optional timestamp of another kind fails", with(base, "archived_at", "soon"), nullptr,
         "field `archived_at`: invalid value"},
        {"optional text NULL reads as absent", with(base, "note", Value::null()),
         [](const auto& r) { EXPECT_FALSE(r.note); }},
        {"float vector", with(base, "embedding", Array{0.5, 1, -2.25}),
         [](const auto& r) { EXPECT_EQ(r.embedding, (std::vector<float>{0.5f, 1.0f, -2.25f})); }},
        {"list field holding no list fails", with(base, "embedding", "0.5"), nullptr,
         "field `embedding`: invalid type: string `'0.5'`, expected a list"},
        {"list item of the wrong kind fails", with(base, "embedding", Array{0.5, "x"}), nullptr,
         "field `embedding`: item 1: invalid type"},
        {"free JSON keeps its structure",
         with(base, "metadata", Object{{"b", 1}, {"a", Array{true, Value::null(), "x"}}}),
         [](const auto& r) {
             // Stops here if the optional is empty, because the next line dereferences it.
             ASSERT_TRUE(r.metadata);
             // nlohmann::json sorts object keys, so the row's b, a order comes out as a, b. The
             // array keeps its order, and its null survives as a JSON null.
             EXPECT_EQ(r.metadata->dump(), R"({"a":[true,null,"x"],"b":1})");
         }},
        {"nested record reads its id by the id rule",
         with(base, "attachment", Object{{"id", RecordId("file", "f1")}, {"name", "a.pdf"}}),
         [](const auto& r) { EXPECT_EQ(r.attachment, (Attachment{"f1", "a.pdf"})); }},
        {"nested record missing a field fails", with(base, "attachment", Object{{"id", "f1"}}), nullptr,
         "field `attachment`: missing field `name`"},
        {"missing defaulted field keeps its initial value", base, [](const auto& r) { EXPECT_EQ(r.count, 7); }},
        {"integer field", with(base, "count", 12), [](const auto& r) { EXPECT_EQ(r.count, 12); }},
        {"integer out of range fails", with(base, "count", std::int64_t{1} << 40), nullptr,
         "field `count`: invalid value: integer `1099511627776`"},
        {"a row that is no map fails", Array{}, nullptr, "invalid type: array, expected a map"},
    };
}

TEST(StoredRecordRead, follows_the_read_rules) {
    // The trace puts the case name on any failure below. A failed ASSERT leaves the whole test, so
    // the cases after it do not run, while a failed EXPECT lets the loop go on.
    for (const auto& c : read_cases()) {
        SCOPED_TRACE(c.name);
        auto read = from_stored<SampleRecord>(c.row);
        // An empty std::function converts to false, so a case built with nullptr takes the failure
        // branch.
        if (c.check) {
            ASSERT_TRUE(read) << read.error().message;
            c.check(*read);
        } else {
            // The streamed text is evaluated only when the assertion fails, which is exactly when
            // `read` holds a record that can be dereferenced. The success branch uses
            // `read.error()` in the same way.
            ASSERT_FALSE(read) << debug_string(*read);
            EXPECT_EQ(read.error().kind, surreal::ErrorKind::Decode);
            // The prefix carries the record's type name and the fragment below pins the field and
            // the cause. Together they fix the start of the message and its telling part without
            // spelling out the whole text in each case.
            EXPECT_TRUE(read.error().message.starts_with("cannot read SampleRecord: ")) << read.error().message;
            EXPECT_NE(read.error().message.find(c.failure), std::string::npos) << read.error().message;
        }
    }
}

TEST(StoredRecordRead, id_rule_alone_names_its_expectation) {
    // Called directly, the id rule returns its error as bare text. The "cannot read SampleRecord:
    // field `id`: " part seen in the table is added by the callers around it.
    auto read = deserialize_flexible_id(Value(Array{1}));
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), "invalid type: array, expected a string or a Thing");
}

// Sets all fourteen fields to something other than their initial value, for instance count 3 where
// the default is 7, so a field dropped by any of the forms shows up. The write, template and debug
// tests compare against these exact values, so a change here has to be carried into them.
SampleRecord full_record() {
    SampleRecord r;
    r.id = "0b9e1a53-2a44-4c5e-9d44-3b7c2f5b1a10";
    // 120,000,000 ns is .120 s. The next line is one minute later plus a single nanosecond, so any
    // rounding to milliseconds or microseconds would be noticed.
    r.created_at = at(k2025_01_02T03_04_05, 120'000'000);
    r.updated_at = at(k2025_01_02T03_04_05 + 60, 1);
    r.owner_id = "u1";
    // The quotes inside the title are there for the debug form, which has to escape them.
    r.title = "A \"quoted\" title";
    r.shade = Shade::Dark;
    r.archived_at = at(k2025_01_02T03_04_05);
    r.note = "note";
    // Both numbers are exact in binary, so widening the floats to doubles gives precisely 0.25 and
    // -1.5 and the comparisons need no tolerance.
    r.embedding = {0.25f, -1.5f};
    r.metadata = nlohmann::json{{"z", 1}, {"a", {{"deep", true}}}};
    r.attachment = Attachment{"f1", "a.pdf"};
    r.count = 3;
    // This value and the API key both contain the word "secret", which occurs nowhere else in the
    // record. The debug test searches for that word to prove that neither value leaks.
    r.password_hash = "$argon2id$secret-hash";
    r.api_key = "sk_live_secret";
    return r;
}

// Collects the keys in iteration order without sorting, so comparing the result with a list also
// checks the order of the fields.
std::vector<std::string> keys_of(const Object& object) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : object) keys.push_back(key);
    return keys;
}

TEST(StoredRecordWrite, writes_fields_in_declared_order_with_database_kinds) {
    auto written = to_stored(full_record());
    const auto* object = written.as_object();
    ASSERT_TRUE(object);
    // The written form holds all fourteen fields, including the password hash and the API key,
    // because the database has to keep them. The template form drops the hash and the debug form
    // hides both.
    EXPECT_EQ(keys_of(*object),
              (std::vector<std::string>{"id", "created_at", "updated_at", "owner_id", "title", "shade", "archived_at",
                                        "note", "embedding", "metadata", "attachment", "count", "password_hash",
                                        "api_key"}));
    // The id is written as plain text and not as a record id. Reading accepts either, so the
    // written form can be read back without a table name.
    EXPECT_EQ(written["id"], Value("0b9e1a53-2a44-4c5e-9d44-3b7c2f5b1a10"));
    // Times are written as database datetimes with their nanoseconds, not as RFC 3339 text,
    // although reading accepts such text too.
    EXPECT_EQ(written["created_at"], Value(Datetime{k2025_01_02T03_04_05, 120'000'000}));
    EXPECT_EQ(written["archived_at"], Value(Datetime{k2025_01_02T03_04_05, 0}));
    EXPECT_EQ(written["shade"], Value("Dark"));
    EXPECT_EQ(written["embedding"], Value(Array{0.25, -1.5}));
    // The metadata was built with z before a, but the JSON object holds its keys sorted, so the
    // expected object lists a first.
    EXPECT_EQ(written["metadata"], Value(Object{{"a", Object{{"deep", true}}}, {"z", 1}}));
    EXPECT_EQ(written["attachment"], Value(Object{{"id", "f1"}, {"name", "a.pdf"}}));
    EXPECT_EQ(written["count"], Value(3));
}

TEST(StoredRecordWrite, absent_optional_values_are_none_never_null) {
    auto written = to_stored(SampleRecord{});
    for (const char* key : {"archived_at", "note", "metadata", "attachment", "api_key"}) {
        SCOPED_TRACE(key);
        const auto* value = written.as_object()->find(key);
        // The key must be there with NONE as its value. A writer that left out absent fields would
        // fail on this null pointer check, before the kind is looked at.
        ASSERT_TRUE(value);
        // NONE and NULL are different values in SurrealDB, and an option field takes NONE for
        // absence. Reading is more lenient and treats both as absent.
        EXPECT_TRUE(value->is_none());
    }
    EXPECT_EQ(serialize_option_datetime(std::nullopt), Value::none());
}

TEST(StoredRecordWrite, reads_back_what_it_wrote) {
    // The full record exercises every conversion with a value, and the default one covers the
    // epoch, the NONE fields, the empty list and the initial count of 7.
    for (const auto& record : {full_record(), SampleRecord{}}) {
        auto read = from_stored<SampleRecord>(to_stored(record));
        ASSERT_TRUE(read) << read.error().message;
        EXPECT_EQ(*read, record);
    }
}

std::vector<std::string> keys_of(const jinja::Map& map) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : map) keys.push_back(key);
    return keys;
}

TEST(StoredRecordTemplate, keeps_field_order_and_shows_times_as_utc_text) {
    auto value = to_template(full_record());
    const auto& map = value.as_map();
    // Thirteen of the fourteen keys remain in declared order. Only the password hash is dropped,
    // so the API key does reach a template that is given such a record.
    EXPECT_EQ(keys_of(map), (std::vector<std::string>{"id", "created_at", "updated_at", "owner_id", "title", "shade",
                                                      "archived_at", "note", "embedding", "metadata", "attachment",
                                                      "count", "api_key"}))
        << "password_hash is left out of templates";
    EXPECT_EQ(value.get_attr("created_at"), jinja::Value("2025-01-02T03:04:05.120Z"));
    // The minute added in full_record turns 03:04:05 into 03:05:05, and one nanosecond needs all
    // nine fraction digits.
    EXPECT_EQ(value.get_attr("updated_at"), jinja::Value("2025-01-02T03:05:05.000000001Z"));
    EXPECT_EQ(value.get_attr("archived_at"), jinja::Value("2025-01-02T03:04:05Z"));
    EXPECT_EQ(value.get_attr("shade"), jinja::Value("Dark"));
    EXPECT_EQ(value.get_attr("count"), jinja::Value(3));
    EXPECT_EQ(value.get_attr("attachment").get_attr("name"), jinja::Value("a.pdf"));
    EXPECT_EQ(value.get_attr("metadata").get_attr("a").get_attr("deep"), jinja::Value(true));
    EXPECT_EQ(value.get_attr("embedding").as_list().size(), 2u);

    auto empty = to_template(SampleRecord{});
    // An absent optional reaches the template as none, so a template can test the attribute in the
    // same way whether or not the record has a value.
    for (const char* key : {"archived_at", "note", "metadata", "attachment", "api_key"}) {
        SCOPED_TRACE(key);
        EXPECT_TRUE(empty.get_attr(key).is_none());
    }
    EXPECT_EQ(empty.get_attr("created_at"), jinja::Value("1970-01-01T00:00:00Z"));
}

TEST(StoredRecordTemplate, prints_the_fewest_fraction_digits_that_are_exact) {
    struct TimeCase {
        std::uint32_t nanoseconds;
        const char* text;
    };
    constexpr std::int64_t kNoon = 1746273600;  // 2025-05-03T12:00:00Z
    // The fraction has 0, 3, 6 or 9 digits, whichever is the shortest that loses nothing.
    // 120,000,000 ns gives .120 and not .12, and 123,456,700 ns does not fit into six digits, so
    // it is printed with all nine.
    constexpr TimeCase kCases[] = {
        {0, "2025-05-03T12:00:00Z"},
        {120'000'000, "2025-05-03T12:00:00.120Z"},
        {123'456'000, "2025-05-03T12:00:00.123456Z"},
        {1, "2025-05-03T12:00:00.000000001Z"},
        {123'456'700, "2025-05-03T12:00:00.123456700Z"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(template_datetime(at(kNoon, c.nanoseconds)), c.text);
    }
}

TEST(StoredRecordDebug, shows_every_field_but_redacts_secrets) {
    auto text = debug_string(full_record());
    // Text is quoted while times stand bare, in the same UTC notation as the template form.
    EXPECT_TRUE(text.starts_with("SampleRecord { id: \"0b9e1a53-2a44-4c5e-9d44-3b7c2f5b1a10\", created_at: "
                                 "2025-01-02T03:04:05.120Z, "))
        << text;
    // After C++ unescaping, the text sought has a backslash before each inner quote, so the end of
    // a quoted value stays recognisable.
    EXPECT_NE(text.find("title: \"A \\\"quoted\\\" title\""), std::string::npos) << text;
    EXPECT_NE(text.find("shade: Dark"), std::string::npos) << text;
    // A present optional is wrapped in Some(...), and the nested attachment shows its own type
    // name inside that wrapper.
    EXPECT_NE(text.find("note: Some(\"note\")"), std::string::npos) << text;
    EXPECT_NE(text.find("attachment: Some(Attachment { id: \"f1\", name: \"a.pdf\" })"), std::string::npos) << text;
    EXPECT_NE(text.find("password_hash: [redacted]"), std::string::npos) << text;
    EXPECT_NE(text.find("api_key: [redacted]"), std::string::npos) << text;
    // Catches a leak anywhere in the text, not just next to the two field names. It works because
    // no field name and no other value contains the word.
    EXPECT_EQ(text.find("secret"), std::string::npos) << text;
}

TEST(ProgramIds, are_distinct_uuid_v4_texts) {
    // The fixed 4 is the UUID version, and the fourth group must begin with 8, 9, a or b, which is
    // the RFC variant. Only lower case matches, and regex_match needs the entire text to fit.
    const std::regex v4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        auto id = new_uuid_v4();
        EXPECT_TRUE(std::regex_match(id, v4)) << id;
        seen.insert(id);
    }
    // A set drops repeats, so 200 entries after 200 rounds mean that no id came twice.
    EXPECT_EQ(seen.size(), 200u);
}

TEST(ProgramIds, a_made_record_has_equal_timestamps_and_keeps_its_id_through_storage) {
    auto first = SampleRecord::make("u1", "one");
    auto second = SampleRecord::make("u1", "two");
    EXPECT_NE(first.id, second.id);
    EXPECT_EQ(first.created_at, first.updated_at);
    // Imitates a trip through the database: the written row has a text id, which is replaced by
    // the record id a query would return. The temporary from to_stored lives until the end of the
    // whole expression, so the pointer taken from it stays valid for the edit.
    auto read = from_stored<SampleRecord>(with(*to_stored(first).as_object(), "id", RecordId("sample_record", first.id)));
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(read->id, first.id);
}

surreal::QueryEntry ok(Value result) { return {"OK", std::move(result), "1ms"}; }
// A failed statement carries its message in the place where a successful one has its result, so a
// reader must look at the status before it uses the value.
surreal::QueryEntry err(std::string message) { return {"ERR", Value(std::move(message)), "1ms"}; }

TEST(StatementReaders, read_rows_and_refuse_failed_statements) {
    const Value row = minimal_row();
    // The statements by index: 0 has two rows, 1 failed, 2 is an empty list, 3 is a bare map
    // outside any list, 4 is NONE and 5 has a row whose id is a number. Index 6 is past the end.
    // The calls below refer to these positions, so insert new entries at the end and adjust the
    // last one.
    const QueryAnswer answer = std::vector<surreal::QueryEntry>{
        ok(Array{row, row}), err("Database record `x:1` already exists"), ok(Array{}), ok(row), ok(Value::none()),
        ok(Array{Object{{"id", 42}}})};

    auto all = take_all<SampleRecord>(answer, 0);
    ASSERT_TRUE(all) << all.error().display();
    EXPECT_EQ(all->size(), 2u);

    auto failed = take_all<SampleRecord>(answer, 1);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), AppError::Kind::Database);
    EXPECT_EQ(failed.error().display(), "Database error: Database record `x:1` already exists");
    // Looks at the status alone: statement 2 passes although it returned no rows.
    EXPECT_FALSE(expect_ok(answer, 1));
    EXPECT_TRUE(expect_ok(answer, 2));

    // An empty list and NONE both mean no row, which is a success holding an empty optional. A
    // bare map counts as one row, just like a list of one.
    EXPECT_EQ(take_one<SampleRecord>(answer, 2).value(), std::nullopt);
    EXPECT_EQ(take_one<SampleRecord>(answer, 3).value()->title, "Title");
    EXPECT_EQ(take_one<SampleRecord>(answer, 4).value(), std::nullopt);
    // Two rows are an error, not a reason to take the first, so a query that is not as selective
    // as intended gets noticed.
    auto two = take_one<SampleRecord>(answer, 0);
    ASSERT_FALSE(two);
    EXPECT_EQ(two.error().display(), "Database error: expected at most one row, got 2");

    auto bad_row = take_all<SampleRecord>(answer, 5);
    ASSERT_FALSE(bad_row);
    EXPECT_EQ(bad_row.error().kind(), AppError::Kind::Database);
    // The message gives the row's position in the list and then the read error. The row lacks
    // other required fields as well, yet the id of the wrong kind is what gets reported.
    EXPECT_NE(bad_row.error().display().find("row 0: cannot read SampleRecord: field `id`"), std::string::npos)
        << bad_row.error().display();

    // The answer has six entries, so index 6 has no statement behind it. That is reported as a
    // database error like any other.
    auto missing = expect_ok(answer, 6);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), AppError::Kind::Database);

    // The reader is not tied to records: each item is converted to the requested type, here plain
    // text.
    EXPECT_EQ(take_all<std::string>(QueryAnswer{std::vector{ok(Array{"a", "b"})}}, 0).value(),
              (std::vector<std::string>{"a", "b"}));
}

TEST(StatementReaders, a_failed_request_is_a_database_error) {
    // Here the request as a whole failed, so there is no list of statements. The reader passes on
    // the connection error and the index plays no part.
    const QueryAnswer answer = std::unexpected(surreal::Error::connection("connection closed"));
    auto read = take_one<SampleRecord>(answer, 0);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().display(), "Database error: connection closed");
}

TEST(StatementReaders, a_failed_transaction_reports_the_statement_that_failed) {
    const std::string follow_on = "The query was not executed due to a failed transaction";
    // When a transaction fails, SurrealDB marks its other statements with the follow-on text too.
    // The real cause stands in the middle here, so reporting simply the first or the last error
    // would hide it.
    const QueryAnswer answer =
        std::vector{err(follow_on), err("Database record `x:1` already exists"), err(follow_on)};
    auto result = expect_all_ok(answer);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), "Database error: Database record `x:1` already exists");

    // With no better cause to be found, the follow-on text itself is reported. Skipping it
    // altogether would turn a failed transaction into a success.
    auto only_follow_on = expect_all_ok(QueryAnswer{std::vector{ok(Value::none()), err(follow_on)}});
    ASSERT_FALSE(only_follow_on);
    EXPECT_EQ(only_follow_on.error().display(), "Database error: " + follow_on);
    EXPECT_TRUE(expect_all_ok(QueryAnswer{std::vector{ok(Value::none()), ok(Array{})}}));
}

}  // namespace
}  // namespace common::storage::types
