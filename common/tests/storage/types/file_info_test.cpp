// File records over values alone: how an upload's name is sanitised and typed, and the record's
// written, read, template and debug forms.

#include "common/storage/types/file_info.hpp"

#include <gtest/gtest.h>

namespace common::storage::types {
namespace {

using surreal::Datetime;
using surreal::Object;
using surreal::RecordId;
using surreal::Value;

// Checks what FileInfo does with plain values, with no database or disk: cleaning a name, guessing
// its type, and turning a record into its stored, template and debug forms. The name tests run
// tables of input and expected output through one function each. The form tests start from
// sample(), a complete record, or stored_row(), a row without timestamps, and change their own
// copy, so they do not depend on one another.
struct NameCase {
    const char* name;
    const char* sanitized;
};

// The name is split at its last dot and both parts are cleaned, with one "_" for each character
// not kept. "a.b.c.txt" splits into "a.b.c" and "txt" and gives "a_b_c.txt". A multi-byte
// character counts once, so the emoji and the space give two underscores, while bytes that are not
// valid UTF-8 count one each. The extension is cut after 16 characters, which drops the "q" in the
// last lettered row.
constexpr NameCase kNameCases[] = {
    {"normal_file.txt", "normal_file.txt"},
    {"file123.doc", "file123.doc"},
    {"file with spaces.txt", "file_with_spaces.txt"},
    {"file/with/path.txt", "file_with_path.txt"},
    {"file:with:colons.txt", "file_with_colons.txt"},
    {"back\\slash.txt", "back_slash.txt"},
    {"../dangerous.txt", "___dangerous.txt"},
    {"a.b.c.txt", "a_b_c.txt"},
    {"meeting notes", "meeting_notes"},
    {"r\xc3\xa9sum\xc3\xa9.pdf", "r_sum_.pdf"},
    {"\xf0\x9f\x98\x80 smile.png", "__smile.png"},
    {"\xff\xfe.txt", "__.txt"},
    {".env", ".env"},
    {"", ""},
    {"name.", "name."},
    {"PHOTO.JPG", "PHOTO.JPG"},
    // The extension is kept to letters, digits and "_" too: no separator, no escaped character.
    {"x.a/b", "x.a_b"},
    {"report.p#f", "report.p_f"},
    {"x.t\xc3\xa4r", "x.t_r"},
    {"..", "_."},
    {"x.abcdefghijklmnop", "x.abcdefghijklmnop"},
    {"x.abcdefghijklmnopq", "x.abcdefghijklmnop"},
    {"x.\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"
     "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9",
     "x.________________"},
};

TEST(FileInfoNames, sanitizes_stem_and_extension_to_letters_digits_and_underscores) {
    for (const auto& c : kNameCases) {
        // Puts the row's name into a failure message, since all rows share one check.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(FileInfo::sanitize_file_name(c.name), c.sanitized);
    }
}

struct MimeCase {
    const char* name;
    const char* type;
};

// Just the part after the last dot of the last path segment decides. "folder.txt/file" therefore
// has no extension, although its folder has one. Names without an extension, with nothing before
// or after the dot, or with an unknown extension fall back to application/octet-stream.
constexpr MimeCase kMimeCases[] = {
    {"notes.txt", "text/plain"},
    {"notes.md", "text/markdown"},
    {"notes.markdown", "text/markdown"},
    {"main.rs", "text/x-rust"},
    {"paper.pdf", "application/pdf"},
    {"shot.png", "image/png"},
    {"shot.jpg", "image/jpeg"},
    {"shot.jpeg", "image/jpeg"},
    {"shot.jpe", "image/jpeg"},
    {"PHOTO.JPG", "image/jpeg"},
    {"song.mp3", "audio/mpeg"},
    {"song.mpga", "audio/mpeg"},
    {"voice.m4a", "audio/m4a"},
    {"clip.mp4", "video/mp4"},
    {"song.ogg", "audio/ogg"},
    {"song.oga", "audio/ogg"},
    {"song.opus", "audio/ogg"},
    {"song.wav", "audio/wav"},
    {"song.weba", "audio/webm"},
    {"clip.webm", "video/webm"},
    {"song.flac", "audio/flac"},
    {"data.json", "application/json"},
    {"Data.Json", "application/json"},
    {"meeting_notes", "application/octet-stream"},
    {".env", "application/octet-stream"},
    {"", "application/octet-stream"},
    {"name.", "application/octet-stream"},
    {"archive.unknownext", "application/octet-stream"},
    {"folder.txt/file", "application/octet-stream"},
    {"folder/file.pdf", "application/pdf"},
};

TEST(FileInfoNames, guesses_mime_type_from_the_last_extension_in_any_case) {
    for (const auto& c : kMimeCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(FileInfo::guess_mime_type(c.name), c.type);
    }
}

Timestamp at(std::int64_t seconds, std::uint32_t nanoseconds = 0) {
    return Datetime{seconds, nanoseconds}.to_time_point();
}

FileInfo sample() {
    FileInfo file;
    file.id = "3f1c2b9e-6a1d-4a8e-9f0b-1d2c3e4f5a6b";
    // These seconds are 2025-01-02 03:04:05 UTC, and 123000000 ns add .123. The template test
    // expects exactly that text, so the two must change together.
    file.created_at = at(1735787045, 123000000);
    file.updated_at = file.created_at;
    file.sha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
    file.path = "user-1/3f1c2b9e-6a1d-4a8e-9f0b-1d2c3e4f5a6b/notes.txt";
    file.file_name = "notes.txt";
    file.mime_type = "text/plain";
    file.user_id = "user-1";
    return file;
}

TEST(FileInfoForms, written_form_has_the_eight_fields_in_order_and_reads_back) {
    auto written = to_stored(sample());
    const auto* object = written.as_object();
    ASSERT_NE(object, nullptr);
    std::vector<std::string> keys;
    for (const auto& [key, value] : *object) keys.push_back(key);
    // Compared as a list, so the order of the fields counts as well as their names.
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "created_at", "updated_at", "sha256", "path", "file_name",
                                              "mime_type", "user_id"}));
    // The time has to be stored as a datetime and not as text, so that the database can order and
    // compare it as a time.
    EXPECT_NE(object->find("created_at")->as_datetime(), nullptr);
    auto read = from_stored<FileInfo>(written);
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(*read, sample());
}

// A row as the database returns it: the id is a record id of table and key, not a plain string.
// Both timestamps are left out on purpose, and the result is a fresh copy that a test may extend.
Object stored_row() {
    return Object{{"id", RecordId("file", "abc")}, {"sha256", "00"},       {"path", "u/abc/a.txt"},
                  {"file_name", "a.txt"},          {"mime_type", "text/plain"}, {"user_id", "u"}};
}

TEST(FileInfoForms, reads_record_id_key_and_epoch_for_missing_timestamps_and_skips_other_keys) {
    auto row = stored_row();
    row.append("extra", 42);
    auto read = from_stored<FileInfo>(Value(row));
    ASSERT_TRUE(read) << read.error().message;
    // The key alone becomes the id; the table name "file" is dropped.
    EXPECT_EQ(read->id, "abc");
    // A default time point is the epoch, so a missing timestamp reads as 1970-01-01 and is not an
    // error.
    EXPECT_EQ(read->created_at, Timestamp{});
    EXPECT_EQ(read->updated_at, Timestamp{});
}

TEST(FileInfoForms, refuses_rows_missing_a_required_field_or_repeating_one) {
    // The two timestamps are not in this list because they may be missing, as the test above
    // shows.
    for (const char* key : {"id", "sha256", "path", "file_name", "mime_type", "user_id"}) {
        SCOPED_TRACE(key);
        Object row;
        // Rebuilds the row with one field left out per round, so the error can have just one
        // cause, and its message must name that field.
        for (const auto& [k, v] : stored_row())
            if (k != key) row.append(k, v);
        auto read = from_stored<FileInfo>(Value(row));
        ASSERT_FALSE(read);
        EXPECT_NE(read.error().message.find(key), std::string::npos) << read.error().message;
    }
    auto twice = stored_row();
    // append adds a second "path" beside the first and does not replace it. The reader must refuse
    // such a row, because picking either value would hide the conflict.
    twice.append("path", "other");
    EXPECT_FALSE(from_stored<FileInfo>(Value(twice)));
}

TEST(FileInfoForms, template_form_keeps_field_order_and_writes_times_as_rfc3339) {
    auto value = to_template(sample());
    // Has to hold before as_map is used below, so it stops the test when it fails.
    ASSERT_EQ(value.kind(), jinja::Value::Kind::Map);
    const auto* map = &value.as_map();
    std::vector<std::string> keys;
    for (const auto& [key, item] : *map) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "created_at", "updated_at", "sha256", "path", "file_name",
                                              "mime_type", "user_id"}));
    // The fraction is written with three digits for the 123 ms in sample(), followed by "Z" for
    // UTC.
    EXPECT_EQ(map->find("created_at")->as_string(), "2025-01-02T03:04:05.123Z");
    EXPECT_EQ(map->find("file_name")->as_string(), "notes.txt");
}

TEST(FileInfoForms, debug_form_prints_every_field) {
    auto text = debug_string(sample());
    // rfind with position 0 can match at the very start only, so this is a test for a prefix: the
    // type's name and then the id.
    EXPECT_EQ(text.rfind("FileInfo { id: \"3f1c2b9e-6a1d-4a8e-9f0b-1d2c3e4f5a6b\"", 0), 0u) << text;
    // These parts may stand anywhere in the text, so their order is not pinned here. The long
    // values are given by their beginnings.
    for (const char* part : {"sha256: \"e3b0", "path: \"user-1/", "file_name: \"notes.txt\"",
                             "mime_type: \"text/plain\"", "user_id: \"user-1\""}) {
        EXPECT_NE(text.find(part), std::string::npos) << part << " in " << text;
    }
}

}  // namespace
}  // namespace common::storage::types
