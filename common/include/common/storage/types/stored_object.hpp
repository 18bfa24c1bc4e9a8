#pragma once
// The record contract. A record type is a plain aggregate that declares its fields once, in a
// static `fields()`; that one declaration gives its written form (to_stored), its read form
// (from_stored), its template form (to_template) and its debug form (debug_string), all resolved
// at compile time. Records are never handled through a common base.
//
// Declaring a record type of the common shape (id, created_at, updated_at, then its own fields):
//
//   enum class NoteKind { Plain, Checklist };
//   constexpr auto variant_names(NoteKind) {
//       using enum NoteKind;
//       return std::to_array<Variant<NoteKind>>({{Plain, "Plain"}, {Checklist, "Checklist"}});
//   }
//
//   struct Note {
//       std::string id;
//       Timestamp created_at;
//       Timestamp updated_at;
//       std::string user_id;
//       std::string title;
//       NoteKind kind = NoteKind::Plain;
//       std::optional<Timestamp> archived_at;      // optional: absent on missing/NONE/NULL
//       std::vector<float> embedding;
//       std::optional<std::string> api_key;
//       std::uint32_t views = 0;
//
//       static constexpr std::string_view table_name = "note";
//       static constexpr auto fields() {
//           return stored_object_fields<Note>(
//               field<FlexibleId>("user_id", &Note::user_id),      // an id kept in a text field
//               field("title", &Note::title),
//               field("kind", &Note::kind),
//               field("archived_at", &Note::archived_at),
//               field("embedding", &Note::embedding),
//               field("api_key", &Note::api_key).redacted_in_debug().left_out_of_templates(),
//               field("views", &Note::views).default_when_missing());  // keeps the 0 above
//       }
//       bool operator==(const Note&) const = default;
//   };
//
// A record of its own shape lists every field itself: `return std::tuple{id_field<T>(), ...};`.
// A nested record or structure (one with fields() but no table_name) is written as a nested map.
// A field of a type without a ValueCodec names its own rule: field<MyRule>("name", &T::member),
// where MyRule has the four static functions described in field_rules.hpp.
//
// Reading: keys in any order; keys the type does not declare are skipped; a key given twice, a
// missing field (not optional, not default_when_missing) or a value of the wrong kind fails the
// whole read, naming the field. Records must be default-constructible (reading fills a T{}).

#include <array>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "common/storage/types/field_rules.hpp"
#include "platform/surreal/error.hpp"

namespace common::storage::types {

// One field of a record: its key, where it lives, how it travels, and three switches.
template <class Owner, class Member, class Rule>
struct Field {
    using RecordType = Owner;
    using MemberType = Member;
    using RuleType = Rule;

    std::string_view name;
    Member Owner::*member;
    bool redacted = false;         // the debug form shows [redacted] (password hashes, API keys)
    bool in_template = true;       // false: the template form leaves the key out
    bool defaulted = false;        // true: a missing key keeps the member's initial value

    constexpr Field redacted_in_debug() const {
        Field f = *this;
        f.redacted = true;
        return f;
    }
    constexpr Field left_out_of_templates() const {
        Field f = *this;
        f.in_template = false;
        return f;
    }
    constexpr Field default_when_missing() const {
        Field f = *this;
        f.defaulted = true;
        return f;
    }
};

// A field travelling by its type's ValueCodec, or by the given Rule.
template <class Rule = void, class Owner, class Member>
constexpr auto field(std::string_view name, Member Owner::*member) {
    using R = std::conditional_t<std::is_void_v<Rule>, ValueCodec<Member>, Rule>;
    return Field<Owner, Member, R>{name, member};
}

// `id`, read by the id rule.
template <class Owner>
constexpr auto id_field() {
    return field<FlexibleId>("id", &Owner::id);
}

// The common shape: id, created_at and updated_at (a missing timestamp reads as the Unix
// epoch), then the type's own fields in their order.
template <class Owner, class... Own>
constexpr auto stored_object_fields(Own... own) {
    return std::tuple{id_field<Owner>(), field("created_at", &Owner::created_at).default_when_missing(),
                      field("updated_at", &Owner::updated_at).default_when_missing(), own...};
}

template <class T>
concept Record = std::is_default_constructible_v<T> && requires { std::tuple_size<decltype(T::fields())>::value; };

// What the generic record operations of the database handle take: a record with a table.
template <class T>
concept StoredObject = Record<T> && requires(const T& record) {
    { T::table_name } -> std::convertible_to<std::string_view>;
    { record.id } -> std::convertible_to<const std::string&>;
};

// The record's key in its table, never prefixed with the table.
template <StoredObject T>
std::string_view get_id(const T& record) {
    return record.id;
}

// A record of the common shape, new: a fresh id, created_at and updated_at both now; the
// caller fills in the type's own fields.
template <StoredObject T>
    requires requires(T record) { record.created_at = record.updated_at = utc_now(); }
T new_record() {
    T record{};
    record.id = new_uuid_v4();
    record.created_at = utc_now();
    record.updated_at = record.created_at;
    return record;
}

// ---- The four forms --------------------------------------------------------------------------

namespace detail {

std::string missing_field(std::string_view name);
std::string duplicate_field(std::string_view name);
std::string in_field(std::string_view name, std::string_view failure);
std::string in_row(std::size_t index, std::string_view failure);

template <Record T>
ReadResult<T> read_record(const surreal::Value& value) {
    const auto* object = value.as_object();
    if (!object) return std::unexpected(invalid_type(value, "a map"));
    static constexpr auto kFields = T::fields();
    constexpr std::size_t kCount = std::tuple_size_v<decltype(kFields)>;

    T out{};
    std::array<bool, kCount> seen{};
    std::vector<std::string_view> others;
    std::string failure;
    for (const auto& [key, item] : *object) {
        bool known = std::apply(
            [&](const auto&... f) {
                std::size_t index = 0;
                auto try_field = [&](const auto& one) {
                    std::size_t i = index++;
                    if (one.name != key) return false;
                    if (seen[i]) {
                        failure = duplicate_field(one.name);
                        return true;
                    }
                    seen[i] = true;
                    using Rule = typename std::remove_cvref_t<decltype(one)>::RuleType;
                    auto read = Rule::read(item);
                    if (read) out.*one.member = std::move(*read);
                    else failure = in_field(one.name, read.error());
                    return true;
                };
                return (try_field(f) || ...);
            },
            kFields);
        if (!failure.empty()) return std::unexpected(std::move(failure));
        if (known) continue;
        for (auto other : others)
            if (other == key) return std::unexpected(duplicate_field(key));
        others.push_back(key);
    }
    std::apply(
        [&](const auto&... f) {
            std::size_t index = 0;
            auto settle = [&](const auto& one) {
                std::size_t i = index++;
                if (seen[i] || !failure.empty()) return;
                using Rule = typename std::remove_cvref_t<decltype(one)>::RuleType;
                if constexpr (requires { Rule::absent(); }) out.*one.member = Rule::absent();
                else if (!one.defaulted) failure = missing_field(one.name);
            };
            (settle(f), ...);
        },
        kFields);
    if (!failure.empty()) return std::unexpected(std::move(failure));
    return out;
}

}  // namespace detail

// Nested records travel as nested maps.
template <Record T>
struct ValueCodec<T> {
    static surreal::Value write(const T& record) {
        surreal::Object out;
        std::apply(
            [&](const auto&... f) {
                out.reserve(sizeof...(f));
                (out.append(std::string(f.name), surreal::Value(std::remove_cvref_t<decltype(f)>::RuleType::write(
                                                     record.*f.member))),
                 ...);
            },
            T::fields());
        return out;
    }
    static ReadResult<T> read(const surreal::Value& value) { return detail::read_record<T>(value); }
    static jinja::Value to_template(const T& record) {
        jinja::Map out;
        std::apply(
            [&](const auto&... f) {
                ((f.in_template ? out.insert(std::string(f.name), jinja::Value(std::remove_cvref_t<decltype(f)>::RuleType::to_template(
                                                                      record.*f.member)))
                                : void()),
                 ...);
            },
            T::fields());
        return out;
    }
    static void debug(std::string& out, const T& record) {
        out += short_type_name<T>();
        out += " { ";
        bool first = true;
        std::apply(
            [&](const auto&... f) {
                auto one = [&](const auto& field) {
                    if (!first) out += ", ";
                    first = false;
                    out += field.name;
                    out += ": ";
                    if (field.redacted) out += "[redacted]";
                    else std::remove_cvref_t<decltype(field)>::RuleType::debug(out, record.*field.member);
                };
                (one(f), ...);
            },
            T::fields());
        out += first ? "}" : " }";
    }
};

// The written form: a map of the field names in declared order.
template <Record T>
surreal::Value to_stored(const T& record) {
    return ValueCodec<T>::write(record);
}

// The read form; a failure is the database client's Decode error, naming the type and field.
template <HasCodec T>
std::expected<T, surreal::Error> from_stored(const surreal::Value& value) {
    auto read = ValueCodec<T>::read(value);
    if (!read) return std::unexpected(surreal::Error::decode("cannot read " + short_type_name<T>() + ": " + read.error()));
    return std::move(*read);
}

// The template form: a map in field order; absent optional values are none.
template <Record T>
jinja::Value to_template(const T& record) {
    return ValueCodec<T>::to_template(record);
}

// "Note { id: \"…\", created_at: 2025-05-03T21:50:25Z, …, api_key: [redacted] }"
template <Record T>
std::string debug_string(const T& record) {
    std::string out;
    ValueCodec<T>::debug(out, record);
    return out;
}

}  // namespace common::storage::types
