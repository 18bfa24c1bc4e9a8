/*
 * Pairs each struct with a compile-time list from fields(), which the generic storage code uses to
 * read and write it. A member missing from that list would still take part in operator==, so a
 * round trip would expose it. SampleRecord nests Attachment and names its Shade values through
 * variant_names. make() gives a record with empty optionals for tests to fill, and the
 * static_asserts stop the build when a type no longer fits its concept.
 */
#pragma once
// A record type that exists only in the tests: one field of every kind the record contract
// handles, declared the way real record types are.

#include <array>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "common/storage/types/stored_object.hpp"

namespace common::storage::types::sample {

enum class Shade { Light, Dark };
constexpr auto variant_names(Shade) {
    using enum Shade;
    // These names are matched exactly when a row is read, so a row holding "light" is refused.
    return std::to_array<Variant<Shade>>({{Light, "Light"}, {Dark, "Dark"}});
}

// Nested, without a table of its own.
struct Attachment {
    std::string id;
    std::string name;

    static constexpr auto fields() {
        return std::tuple{id_field<Attachment>(), field("name", &Attachment::name)};
    }
    bool operator==(const Attachment&) const = default;
};

struct SampleRecord {
    std::string id;
    Timestamp created_at;
    Timestamp updated_at;
    std::string owner_id;
    std::string title;
    Shade shade = Shade::Light;
    std::optional<Timestamp> archived_at;
    std::optional<std::string> note;
    std::vector<float> embedding;
    std::optional<nlohmann::json> metadata;
    std::optional<Attachment> attachment;
    // Not zero, so a count taken from this default can be told from one that was merely zeroed.
    std::int32_t count = 7;
    std::string password_hash;
    std::optional<std::string> api_key;

    static constexpr std::string_view table_name = "sample_record";
    static constexpr auto fields() {
        // id, created_at and updated_at are not in this list; the helper is named for the fields
        // common to stored objects and gets only the others.
        return stored_object_fields<SampleRecord>(
            field<FlexibleId>("owner_id", &SampleRecord::owner_id), field("title", &SampleRecord::title),
            field("shade", &SampleRecord::shade), field("archived_at", &SampleRecord::archived_at),
            field("note", &SampleRecord::note), field("embedding", &SampleRecord::embedding),
            field("metadata", &SampleRecord::metadata), field("attachment", &SampleRecord::attachment),
            field("count", &SampleRecord::count).default_when_missing(),
            field("password_hash", &SampleRecord::password_hash).redacted_in_debug().left_out_of_templates(),
            field("api_key", &SampleRecord::api_key).redacted_in_debug());
    }
    // Compares every member exactly, timestamps and floats included.
    bool operator==(const SampleRecord&) const = default;

    // As a record constructor does it: one time read, a fresh UUID.
    static SampleRecord make(std::string owner_id, std::string title) {
        auto now = utc_now();
        SampleRecord record;
        record.id = new_uuid_v4();
        record.created_at = now;
        record.updated_at = now;
        record.owner_id = std::move(owner_id);
        record.title = std::move(title);
        return record;
    }
};

// Failed comparisons print the debug form.
inline void PrintTo(const SampleRecord& record, std::ostream* out) { *out << debug_string(record); }
inline void PrintTo(const Attachment& attachment, std::ostream* out) { *out << debug_string(attachment); }

static_assert(StoredObject<SampleRecord>);
// Attachment has no table name and no timestamps, so it can be nested in a record but not stored
// as one.
static_assert(Record<Attachment> && !StoredObject<Attachment>);

}  // namespace common::storage::types::sample
