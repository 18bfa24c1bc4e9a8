// Ingestion payloads: how one submission becomes its payloads, and the one-key stored and
// template forms a task keeps them in.

#include "common/storage/types/ingestion_payload.hpp"

#include <gtest/gtest.h>

#include "platform/log/testing.hpp"

namespace common::storage::types {
namespace {

using surreal::Object;
using surreal::Value;
using Payload = IngestionPayload;

// Each call makes a new id, so two files never compare equal by accident and the order of file
// payloads can be checked.
FileInfo stored_file(std::string name) {
    FileInfo file;
    file.id = new_uuid_v4();
    file.created_at = utc_now();
    file.updated_at = file.created_at;
    file.sha256 = std::string(64, 'a');
    // The path uses name and must be built before the next line moves it away.
    file.path = "user-1/" + file.id + "/" + name;
    file.file_name = std::move(name);
    file.mime_type = "text/plain";
    file.user_id = "user-1";
    return file;
}

// These three makers share the context, category and user that the tests pass to
// create_ingestion_payload. Change them in one place only and the comparisons fail.
Payload url(std::string address) { return {Payload::Url{std::move(address), "ctx", "cat", "user-1"}}; }
Payload text(std::string content) { return {Payload::Text{std::move(content), "ctx", "cat", "user-1"}}; }
Payload file(FileInfo info) { return {Payload::File{std::move(info), "ctx", "cat", "user-1"}}; }

// One content value and the payloads it should give by itself. Both tests below run the whole
// list, once with files and once without.
struct SubmissionCase {
    const char* name;
    std::optional<std::string> content;
    std::vector<Payload> content_payloads;  // what the content alone gives
};

std::vector<SubmissionCase> submission_cases() {
    return {
        {"three letters are text", "abc", {text("abc")}},
        {"one three-byte character is text", "\xe2\x82\xac", {text("\xe2\x82\xac")}},
        {"three spaces are text", "   ", {text("   ")}},
        {"text keeps its outer spaces", "  some note  ", {text("  some note  ")}},
        {"a web address gets its serialised form", "https://example.com", {url("https://example.com/")}},
        {"scheme and host are lower-cased", "HTTP://Example.COM/Path", {url("http://example.com/Path")}},
        {"surrounding spaces are stripped", "  https://example.com/a \n", {url("https://example.com/a")}},
        {"a line break inside is removed", "https://exam\nple.com/a", {url("https://example.com/a")}},
        {"a port and an IPv6 host", "http://[::1]:8080/x", {url("http://[::1]:8080/x")}},
        {"a web scheme without a host is text", "https://", {text("https://")}},
        {"a note headed by a word and a colon is text", "Todo: call Bob", {text("Todo: call Bob")}},
        {"a file address is text", "file:///etc/passwd", {text("file:///etc/passwd")}},
        {"a script address is text", "javascript:alert(1)", {text("javascript:alert(1)")}},
        {"a mail address is text", "mailto:a@example.com", {text("mailto:a@example.com")}},
        {"an ftp address is text", "ftp://example.com/f", {text("ftp://example.com/f")}},
        {"two letters give nothing", "ab", {}},
        {"one two-byte character gives nothing", "\xc3\xa9", {}},
        {"empty content gives nothing", "", {}},
        {"no content gives nothing", std::nullopt, {}},
    };
}

// Content that gives no payload is no error here, since the two files are enough for a submission.
// For "ab" the result is therefore just the two file payloads.
TEST(CreateIngestionPayload, content_comes_first_then_one_file_payload_per_file_in_order) {
    auto first = stored_file("a.txt");
    auto second = stored_file("b.txt");
    for (const auto& c : submission_cases()) {
        SCOPED_TRACE(c.name);
        auto payloads = Payload::create_ingestion_payload(c.content, "ctx", "cat", {first, second}, "user-1");
        ASSERT_TRUE(payloads) << payloads.error().display();
        // Starting from a copy of the content payloads and adding the files behind them fixes the
        // order, because the vectors are compared element by element.
        auto expected = c.content_payloads;
        expected.push_back(file(first));
        expected.push_back(file(second));
        EXPECT_EQ(*payloads, expected);
    }
}

// Without files the same short or absent content leaves nothing to store, and that is what turns
// into NotFound. An empty content_payloads in the table therefore means success in the test above
// and an error in this one.
TEST(CreateIngestionPayload, content_alone_gives_its_payload_or_not_found) {
    for (const auto& c : submission_cases()) {
        SCOPED_TRACE(c.name);
        auto payloads = Payload::create_ingestion_payload(c.content, "ctx", "cat", {}, "user-1");
        if (c.content_payloads.empty()) {
            ASSERT_FALSE(payloads);
            EXPECT_EQ(payloads.error().kind(), AppError::Kind::NotFound);
            EXPECT_EQ(payloads.error().display(), "Not found: No valid content or files provided");
        } else {
            ASSERT_TRUE(payloads) << payloads.error().display();
            EXPECT_EQ(*payloads, c.content_payloads);
        }
    }
}

TEST(CreateIngestionPayload, logs_which_way_the_content_went) {
    // The log target is part of what is checked, so it has to follow any renaming in the code that
    // logs.
    constexpr std::string_view kTarget = "common::storage::types::ingestion_payload";
    platform::log::testing::CaptureSink sink;
    ASSERT_TRUE(Payload::create_ingestion_payload("https://example.com", "", "", {}, "u"));
    // The address is logged in its serialised form, with the final slash that the input did not
    // have.
    EXPECT_TRUE(sink.contains(platform::log::Level::Info, kTarget, "Detected URL: https://example.com/"));
    ASSERT_TRUE(Payload::create_ingestion_payload("plain words", "", "", {}, "u"));
    EXPECT_TRUE(sink.contains(platform::log::Level::Info, kTarget, "Treating input as plain text"));
    // Two calls and two events in all, so neither call logs anything beyond its one line.
    EXPECT_EQ(sink.events().size(), 2u);
}

// The one outer key tells which variant was stored and reading picks the variant by it. A change
// to these names or fields would make tasks already stored unreadable, so the test spells them
// out.
TEST(IngestionPayloadForms, written_form_is_one_key_holding_the_fields_by_name) {
    auto info = stored_file("a.txt");
    struct Case {
        const char* name;
        Payload payload;
        const char* key;
        std::vector<std::string> fields;
    };
    std::vector<Case> cases = {
        {"url", url("https://e.com/"), "Url", {"url", "context", "category", "user_id"}},
        {"text", text("hello"), "Text", {"text", "context", "category", "user_id"}},
        {"file", file(info), "File", {"file_info", "context", "category", "user_id"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto written = ValueCodec<Payload>::write(c.payload);
        const auto* object = written.as_object();
        ASSERT_NE(object, nullptr);
        ASSERT_EQ(object->size(), 1u);
        EXPECT_EQ(object->entries().front().first, c.key);
        const auto* fields = object->entries().front().second.as_object();
        ASSERT_NE(fields, nullptr);
        std::vector<std::string> keys;
        // The keys are collected in the order the object holds them, so the comparison below
        // checks the order of the fields as well as their names.
        for (const auto& [key, value] : *fields) keys.push_back(key);
        EXPECT_EQ(keys, c.fields);
        // Reading back what was just written must give an equal payload, which shows that no field
        // is lost in either direction.
        auto read = from_stored<Payload>(written);
        ASSERT_TRUE(read) << read.error().message;
        EXPECT_EQ(*read, c.payload);
    }
    // A file payload carries the whole file record inside it and not just a reference. The id is
    // kept as text, but created_at must be a datetime value and not a string.
    auto written = ValueCodec<Payload>::write(file(info));
    const auto& nested = *written.as_object()->find("File")->as_object()->find("file_info");
    EXPECT_EQ(*nested.as_object()->find("id")->as_text(), info.id);
    EXPECT_NE(nested.as_object()->find("created_at")->as_datetime(), nullptr);
}

// A complete and valid set of Url fields, which the tests below spoil in one place at a time.
Object url_fields() {
    return Object{{"url", "https://e.com/"}, {"context", "c"}, {"category", "k"}, {"user_id", "u"}};
}

TEST(IngestionPayloadForms, reading_refuses_unknown_variants_missing_and_repeated_fields) {
    // Copies the fields except category, so exactly one required field is absent.
    Object missing;
    for (const auto& [key, value] : url_fields())
        if (key != "category") missing.append(key, value);
    Object repeated = url_fields();
    // append adds a second entry under the same key instead of replacing the first, which is what
    // makes the field a repeated one.
    repeated.append("url", "https://other/");
    struct Case {
        const char* name;
        Value stored;
        const char* failure;
    };
    // The variant name is case-sensitive, so "text" is refused even though "Text" exists. The
    // outer value must be a map with one key: two keys, none, or a plain text in its place all
    // fail with the same words. The value under the key has to be a map as well.
    std::vector<Case> cases = {
        {"lower-case variant name", Object{{"text", url_fields()}},
         "unknown variant `text`, expected one of `Url`, `Text` or `File`"},
        {"url without category", Object{{"Url", missing}}, "category"},
        {"repeated field", Object{{"Url", repeated}}, "url"},
        {"two variant keys", Object{{"Url", url_fields()}, {"Text", url_fields()}}, "expected a map with one"},
        {"empty map", Object{}, "expected a map with one"},
        {"a text", Value("Url"), "expected a map with one"},
        {"fields not a map", Object{{"Text", "hello"}}, "expected a map"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto read = from_stored<Payload>(c.stored);
        ASSERT_FALSE(read);
        // Only a part of the message is looked for. For the missing and the repeated field that is
        // the field's name, so the wording around it may change.
        EXPECT_NE(read.error().message.find(c.failure), std::string::npos) << read.error().message;
    }
}

// An extra key is no error, unlike a missing or repeated one, and the payload read equals one that
// never had it.
TEST(IngestionPayloadForms, reading_skips_keys_the_variant_does_not_have) {
    Object fields = url_fields();
    fields.append("title", "ignored");
    auto read = from_stored<Payload>(Value(Object{{"Url", fields}}));
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(*read, (Payload{Payload::Url{"https://e.com/", "c", "k", "u"}}));
}

// A template can ask for a variant the payload does not have and gets an undefined value, not an
// error. That lets it find out which kind of payload it was given.
TEST(IngestionPayloadForms, templates_reach_fields_through_the_variant_key) {
    auto info = stored_file("notes.txt");
    auto url_value = ValueCodec<Payload>::to_template(url("https://e.com/"));
    EXPECT_EQ(url_value.get_attr("Url").get_attr("url").as_string(), "https://e.com/");
    EXPECT_TRUE(url_value.get_attr("File").is_undefined());
    auto file_value = ValueCodec<Payload>::to_template(file(info));
    EXPECT_EQ(file_value.get_attr("File").get_attr("file_info").get_attr("file_name").as_string(), "notes.txt");
    auto text_value = ValueCodec<Payload>::to_template(text("hello"));
    EXPECT_EQ(text_value.get_attr("Text").get_attr("text").as_string(), "hello");
    EXPECT_EQ(text_value.get_attr("Text").get_attr("user_id").as_string(), "user-1");
}

// The values are written out in full and in the same order as the stored form, with the strings in
// quotes.
TEST(IngestionPayloadForms, debug_form_names_the_variant_and_its_fields) {
    std::string out;
    ValueCodec<Payload>::debug(out, url("https://e.com/"));
    EXPECT_EQ(out, "Url { url: \"https://e.com/\", context: \"ctx\", category: \"cat\", user_id: \"user-1\" }");
}

}  // namespace
}  // namespace common::storage::types
