#pragma once
// How one field value of a record travels: its written form (a database value), its read form
// (from a database value, or a read failure's text) and its template form. The rules of ids and
// timestamps are named functions because several record types use them for more than one field;
// everything else is a ValueCodec<T> chosen by the field's C++ type.
//
// A ValueCodec<T> (and any custom rule handed to field<Rule>(...)) has four static functions:
//   surreal::Value write(const T&);
//   ReadResult<T> read(const surreal::Value&);
//   jinja::Value to_template(const T&);
//   void debug(std::string& out, const T&);
// and, when a missing key, NONE and NULL all mean "absent", a static `T absent()`.

#include <boost/core/demangle.hpp>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <expected>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include "platform/jinja/value.hpp"
#include "platform/surreal/json.hpp"
#include "platform/surreal/value.hpp"

namespace common::storage::types {

namespace surreal = platform::surreal;
namespace jinja = platform::jinja;

// A UTC point in time with nanosecond precision; the default value is the Unix epoch.
using Timestamp = std::chrono::sys_time<std::chrono::nanoseconds>;

// A read failure is a text saying what was found and what was expected; the record readers
// turn it into the database client's Decode error.
template <class T>
using ReadResult = std::expected<T, std::string>;

// ---- The id rule and the timestamp rules ---------------------------------------------------

// A text stays as it is (a "table:" prefix included); a record id, or a map with `tb` and
// `id`, gives its key alone in raw form. Anything else fails: "... expected a string or a Thing".
ReadResult<std::string> deserialize_flexible_id(const surreal::Value& value);

// A database datetime (CBOR tag 12), never a text.
surreal::Value serialize_datetime(Timestamp time);
// A database datetime, or an RFC 3339 text converted to UTC.
ReadResult<Timestamp> deserialize_datetime(const surreal::Value& value);
// A present time as a database datetime, an absent one as NONE.
surreal::Value serialize_option_datetime(const std::optional<Timestamp>& time);
// NONE and NULL read as absent (a missing key too, where the record reader sees it).
ReadResult<std::optional<Timestamp>> deserialize_option_datetime(const surreal::Value& value);

// RFC 3339 in UTC ending in "Z", with no fraction, or 3, 6 or 9 digits: the fewest that are exact.
std::string template_datetime(Timestamp time);

// A fresh UUID version 4 from OpenSSL's CSPRNG: hyphenated lower case, 36 characters.
// The program cannot make record ids without its random source, so a failing one is fatal.
std::string new_uuid_v4();
// The current time, UTC, to the nanosecond.
Timestamp utc_now();

// ---- Pieces shared by the codecs -----------------------------------------------------------

// "integer `42`", "array", "NONE": what a read failure says it found.
std::string describe_found(const surreal::Value& value);
// "invalid type: integer `42`, expected a string or a Thing"
std::string invalid_type(const surreal::Value& value, std::string_view expected);
// Appends the text between double quotes, escaped as log fields are.
void debug_text(std::string& out, std::string_view text);
// The type's name without its namespaces, for debug forms.
template <class T>
std::string short_type_name() {
    std::string name = boost::core::demangle(typeid(T).name());
    auto angle = name.find('<');
    auto colons = name.rfind("::", angle);
    return colons == std::string::npos ? name : name.substr(colons + 2);
}

// ---- Codecs by C++ type ---------------------------------------------------------------------

template <class T>
struct ValueCodec;  // no codec: the field needs its own rule

template <class T>
concept HasCodec = requires(const T& v, const surreal::Value& s, std::string& out) {
    { ValueCodec<T>::write(v) } -> std::convertible_to<surreal::Value>;
    { ValueCodec<T>::read(s) } -> std::same_as<ReadResult<T>>;
    { ValueCodec<T>::to_template(v) } -> std::convertible_to<jinja::Value>;
    ValueCodec<T>::debug(out, v);
};

template <>
struct ValueCodec<std::string> {
    static surreal::Value write(const std::string& v) { return v; }
    static ReadResult<std::string> read(const surreal::Value& v);
    static jinja::Value to_template(const std::string& v) { return v; }
    static void debug(std::string& out, const std::string& v) { debug_text(out, v); }
};

template <>
struct ValueCodec<bool> {
    static surreal::Value write(bool v) { return v; }
    static ReadResult<bool> read(const surreal::Value& v);
    static jinja::Value to_template(bool v) { return v; }
    static void debug(std::string& out, bool v) { out += v ? "true" : "false"; }
};

ReadResult<std::int64_t> read_signed(const surreal::Value& v, std::int64_t min, std::int64_t max);
ReadResult<std::uint64_t> read_unsigned(const surreal::Value& v, std::uint64_t max);

template <class I>
    requires(std::integral<I> && !std::same_as<I, bool> && !std::same_as<I, char>)
struct ValueCodec<I> {
    static surreal::Value write(I v) { return v; }
    static ReadResult<I> read(const surreal::Value& v) {
        if constexpr (std::is_signed_v<I>) {
            auto n = read_signed(v, std::numeric_limits<I>::min(), std::numeric_limits<I>::max());
            if (!n) return std::unexpected(n.error());
            return static_cast<I>(*n);
        } else {
            auto n = read_unsigned(v, std::numeric_limits<I>::max());
            if (!n) return std::unexpected(n.error());
            return static_cast<I>(*n);
        }
    }
    static jinja::Value to_template(I v) {
        if constexpr (std::is_unsigned_v<I> && sizeof(I) >= sizeof(std::int64_t)) {
            if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                return jinja::Value(static_cast<double>(v));
        }
        return jinja::Value(static_cast<std::int64_t>(v));
    }
    static void debug(std::string& out, I v) { out += std::to_string(v); }
};

ReadResult<double> read_number(const surreal::Value& v);
void debug_number(std::string& out, double v);

template <std::floating_point F>
struct ValueCodec<F> {
    static surreal::Value write(F v) { return static_cast<double>(v); }
    static ReadResult<F> read(const surreal::Value& v) {
        auto n = read_number(v);
        if (!n) return std::unexpected(n.error());
        return static_cast<F>(*n);
    }
    static jinja::Value to_template(F v) { return jinja::Value(static_cast<double>(v)); }
    static void debug(std::string& out, F v) { debug_number(out, static_cast<double>(v)); }
};

template <>
struct ValueCodec<Timestamp> {
    static surreal::Value write(Timestamp v) { return serialize_datetime(v); }
    static ReadResult<Timestamp> read(const surreal::Value& v) { return deserialize_datetime(v); }
    static jinja::Value to_template(Timestamp v) { return template_datetime(v); }
    static void debug(std::string& out, Timestamp v) { out += template_datetime(v); }
};

// A free JSON value (such as an entity's metadata): the matching database value. The database
// keeps object keys sorted, so nlohmann::json (sorted too) reads back equal to what was written.
surreal::Value json_to_value(const nlohmann::ordered_json& v);
jinja::Value json_to_template(const nlohmann::ordered_json& v);

template <class J>
    requires(std::same_as<J, nlohmann::json> || std::same_as<J, nlohmann::ordered_json>)
struct ValueCodec<J> {
    static surreal::Value write(const J& v) { return json_to_value(nlohmann::ordered_json(v)); }
    static ReadResult<J> read(const surreal::Value& v) { return J(surreal::to_json(v)); }
    static jinja::Value to_template(const J& v) { return json_to_template(nlohmann::ordered_json(v)); }
    static void debug(std::string& out, const J& v) { out += v.dump(); }
};

// Absent on a missing key, NONE or NULL; written as NONE, so the stored record lacks the key.
template <HasCodec T>
struct ValueCodec<std::optional<T>> {
    static std::optional<T> absent() { return std::nullopt; }
    static surreal::Value write(const std::optional<T>& v) {
        return v ? surreal::Value(ValueCodec<T>::write(*v)) : surreal::Value::none();
    }
    static ReadResult<std::optional<T>> read(const surreal::Value& v) {
        if (v.is_nullish()) return std::optional<T>{};
        auto inner = ValueCodec<T>::read(v);
        if (!inner) return std::unexpected(std::move(inner.error()));
        return std::optional<T>(std::move(*inner));
    }
    static jinja::Value to_template(const std::optional<T>& v) {
        return v ? jinja::Value(ValueCodec<T>::to_template(*v)) : jinja::Value::none();
    }
    static void debug(std::string& out, const std::optional<T>& v) {
        if (!v) {
            out += "None";
            return;
        }
        out += "Some(";
        ValueCodec<T>::debug(out, *v);
        out += ')';
    }
};

// A list; a list of floats is an embedding.
template <HasCodec T>
struct ValueCodec<std::vector<T>> {
    static surreal::Value write(const std::vector<T>& v) {
        surreal::Array out;
        out.reserve(v.size());
        for (const auto& item : v) out.push_back(ValueCodec<T>::write(item));
        return out;
    }
    static ReadResult<std::vector<T>> read(const surreal::Value& v) {
        const auto* items = v.as_array();
        if (!items) return std::unexpected(invalid_type(v, "a list"));
        std::vector<T> out;
        out.reserve(items->size());
        for (std::size_t i = 0; i < items->size(); ++i) {
            auto item = ValueCodec<T>::read((*items)[i]);
            if (!item) return std::unexpected("item " + std::to_string(i) + ": " + item.error());
            out.push_back(std::move(*item));
        }
        return out;
    }
    static jinja::Value to_template(const std::vector<T>& v) {
        jinja::List out;
        out.reserve(v.size());
        for (const auto& item : v) out.push_back(ValueCodec<T>::to_template(item));
        return out;
    }
    static void debug(std::string& out, const std::vector<T>& v) {
        out += '[';
        for (std::size_t i = 0; i < v.size(); ++i) {
            if (i) out += ", ";
            ValueCodec<T>::debug(out, v[i]);
        }
        out += ']';
    }
};

// ---- Enumerations without data ---------------------------------------------------------------
//
// An enumeration is stored and shown by its variant names, declared once beside it with a
// function that argument-dependent lookup finds:
//
//   enum class MessageRole { User, AI, System };
//   constexpr auto variant_names(MessageRole) {
//       using enum MessageRole;
//       return std::to_array<Variant<MessageRole>>({{User, "User"}, {AI, "AI"}, {System, "System"}});
//   }

template <class E>
struct Variant {
    E value;
    std::string_view name;
};

template <class E>
concept NamedEnum = std::is_enum_v<E> && requires { variant_names(E{}); };

// The variant's name; every value of E must be listed.
template <NamedEnum E>
constexpr std::string_view variant_name(E value) {
    for (const auto& variant : variant_names(E{}))
        if (variant.value == value) return variant.name;
    return {};
}

// The variant of exactly this name (case counts).
template <NamedEnum E>
constexpr std::optional<E> variant_from_name(std::string_view name) {
    for (const auto& variant : variant_names(E{}))
        if (variant.name == name) return variant.value;
    return std::nullopt;
}

std::string unknown_variant(std::string_view found, const std::vector<std::string_view>& names);

template <NamedEnum E>
struct ValueCodec<E> {
    static surreal::Value write(E v) { return variant_name(v); }
    static ReadResult<E> read(const surreal::Value& v) {
        const auto* text = v.as_text();
        if (!text) return std::unexpected(invalid_type(v, "a variant name"));
        if (auto found = variant_from_name<E>(*text)) return *found;
        std::vector<std::string_view> names;
        for (const auto& variant : variant_names(E{})) names.push_back(variant.name);
        return std::unexpected(unknown_variant(*text, names));
    }
    static jinja::Value to_template(E v) { return variant_name(v); }
    static void debug(std::string& out, E v) { out += variant_name(v); }
};

// ---- Custom rules ----------------------------------------------------------------------------

// The id rule for a text field: written as plain text, read by deserialize_flexible_id.
struct FlexibleId {
    static surreal::Value write(const std::string& v) { return v; }
    static ReadResult<std::string> read(const surreal::Value& v) { return deserialize_flexible_id(v); }
    static jinja::Value to_template(const std::string& v) { return v; }
    static void debug(std::string& out, const std::string& v) { debug_text(out, v); }
};

}  // namespace common::storage::types
