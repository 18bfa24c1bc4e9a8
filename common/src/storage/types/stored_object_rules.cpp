/*
 * Converts single database values to C++ types and back, and words the messages for values that do
 * not fit. Readers return the value or a failure text; a wrong kind is reported through
 * invalid_type, which names the value through describe_found. The helpers in detail put a field or
 * row in front of such a text, so callers can build up a path. New record ids and the current time
 * come from here as well.
 */
#include <openssl/rand.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fmt/format.h>

#include "common/storage/types/field_rules.hpp"
#include "common/storage/types/stored_object.hpp"
#include "platform/jinja/json.hpp"
#include "platform/log/log.hpp"
#include "platform/surreal/json.hpp"

namespace common::storage::types {

namespace {

constexpr std::string_view kFlexibleIdExpectation = "a string or a Thing";

// Outside this range a datetime does not fit a nanosecond time point.
constexpr std::int64_t kMaxTimestampSeconds = 9'223'372'035;

// Long composite values are named by their kind alone: a failure message must stay readable.
bool shown_by_kind(const surreal::Value& value) {
    return value.is<surreal::Array>() || value.is<surreal::Object>() || value.is<surreal::Bytes>();
}

ReadResult<Timestamp> from_datetime(const surreal::Datetime& datetime) {
    // A signed 64-bit count of nanoseconds ends near 9,223,372,036.85 seconds; stopping over a
    // second earlier leaves room for the fraction. The check has to come before the conversion.
    if (datetime.seconds > kMaxTimestampSeconds || datetime.seconds < -kMaxTimestampSeconds)
        return std::unexpected(fmt::format("datetime {} is out of range", datetime.to_rfc3339()));
    return datetime.to_time_point();
}

}  // namespace

std::string describe_found(const surreal::Value& value) {
    if (value.is_none()) return "NONE";
    if (value.is_null()) return "NULL";
    if (shown_by_kind(value)) return value.kind_name();
    return fmt::format("{} `{}`", value.kind_name(), surreal::to_surql(value));
}

std::string invalid_type(const surreal::Value& value, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", describe_found(value), expected);
}

void debug_text(std::string& out, std::string_view text) { out += platform::log::quote(text); }

// Text is passed on as it is, while the other two forms give the key alone. The object form must
// name its table, but the name is neither compared nor kept.
ReadResult<std::string> deserialize_flexible_id(const surreal::Value& value) {
    if (const auto* text = value.as_text()) return *text;
    if (const auto* record = value.as_record_id()) return surreal::raw_key(*record->key);
    if (const auto* object = value.as_object()) {
        // A record id as JSON gives it: {"tb": table, "id": key}.
        const auto* table = object->find("tb");
        const auto* key = object->find("id");
        if (!table) return std::unexpected(detail::missing_field("tb"));
        if (!key) return std::unexpected(detail::missing_field("id"));
        return surreal::raw_key(*key);
    }
    return std::unexpected(invalid_type(value, kFlexibleIdExpectation));
}

surreal::Value serialize_datetime(Timestamp time) { return surreal::Datetime::from_time_point(time); }

ReadResult<Timestamp> deserialize_datetime(const surreal::Value& value) {
    if (const auto* datetime = value.as_datetime()) return from_datetime(*datetime);
    if (const auto* text = value.as_text()) {
        // Parsed text goes through the same range check as a stored datetime.
        if (auto parsed = surreal::Datetime::parse_rfc3339(*text)) return from_datetime(*parsed);
        return std::unexpected(fmt::format("invalid value: string {}, expected an RFC 3339 date and time",
                                           platform::log::quote(*text)));
    }
    return std::unexpected(invalid_type(value, "a datetime"));
}

surreal::Value serialize_option_datetime(const std::optional<Timestamp>& time) {
    return time ? serialize_datetime(*time) : surreal::Value::none();
}

ReadResult<std::optional<Timestamp>> deserialize_option_datetime(const surreal::Value& value) {
    // NONE and NULL both read as empty, while serialize_option_datetime writes NONE, so a NULL
    // that is read and written back becomes NONE.
    if (value.is_nullish()) return std::optional<Timestamp>{};
    auto time = deserialize_datetime(value);
    if (!time) return std::unexpected(std::move(time.error()));
    return std::optional<Timestamp>(*time);
}

std::string template_datetime(Timestamp time) { return surreal::Datetime::from_time_point(time).to_rfc3339(); }

std::string new_uuid_v4() {
    std::array<unsigned char, 16> bytes{};
    // RAND_bytes returns 1 on success. Going on after a failure could hand out the zero-filled
    // array as an id, the same one each time, so the process stops instead.
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
        std::fputs("the cryptographic random source failed; no record id can be made\n", stderr);
        std::abort();
    }
    // Sets the version and variant bits of a version 4 UUID and keeps the other 122 bits random:
    // 0xAB in byte 6 becomes 0x4B, 0xFF in byte 8 becomes 0xBF.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
    surreal::Uuid uuid;
    std::copy(bytes.begin(), bytes.end(), uuid.bytes.begin());
    return uuid.to_string();
}

Timestamp utc_now() {
    // The tick of system_clock differs between standard libraries; the cast gives nanoseconds on
    // each.
    return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

ReadResult<std::string> ValueCodec<std::string>::read(const surreal::Value& v) {
    if (const auto* text = v.as_text()) return *text;
    return std::unexpected(invalid_type(v, "a string"));
}

ReadResult<bool> ValueCodec<bool>::read(const surreal::Value& v) {
    if (const auto* b = v.get_if<bool>()) return *b;
    return std::unexpected(invalid_type(v, "a boolean"));
}

// Both ends are allowed, and a value outside them is refused, not cut to fit: 300 against 0 to 255
// fails. A value held as an unsigned integer counts as the wrong type here.
ReadResult<std::int64_t> read_signed(const surreal::Value& v, std::int64_t min, std::int64_t max) {
    const auto* i = v.get_if<std::int64_t>();
    if (!i) return std::unexpected(invalid_type(v, "an integer"));
    if (*i < min || *i > max)
        return std::unexpected(fmt::format("invalid value: integer `{}`, expected an integer from {} to {}", *i, min, max));
    return *i;
}

ReadResult<std::uint64_t> read_unsigned(const surreal::Value& v, std::uint64_t max) {
    std::uint64_t n = 0;
    if (const auto* i = v.get_if<std::int64_t>()) {
        // The sign is tested before the cast, which would turn -1 into 18446744073709551615 and
        // let it pass when max is the full range.
        if (*i < 0)
            return std::unexpected(fmt::format("invalid value: integer `{}`, expected a non-negative integer", *i));
        n = static_cast<std::uint64_t>(*i);
    } else if (const auto* u = v.get_if<std::uint64_t>()) {
        n = *u;
    } else {
        return std::unexpected(invalid_type(v, "an integer"));
    }
    if (n > max) return std::unexpected(fmt::format("invalid value: integer `{}`, expected at most {}", n, max));
    return n;
}

ReadResult<double> read_number(const surreal::Value& v) {
    // Booleans are turned away first, so true cannot be read as 1 whatever as_double accepts.
    if (v.is<bool>()) return std::unexpected(invalid_type(v, "a number"));
    if (auto d = v.as_double()) return *d;
    return std::unexpected(invalid_type(v, "a number"));
}

// Whole numbers keep a decimal so they still look like floating point: 3 gives 3.0, and 2.5 stays
// 2.5. From 1e16 up the general form avoids long runs of digits; infinities and NaN take it too.
void debug_number(std::string& out, double v) {
    if (std::isfinite(v) && v == std::floor(v) && std::fabs(v) < 1e16) fmt::format_to(std::back_inserter(out), "{:.1f}", v);
    else fmt::format_to(std::back_inserter(out), "{}", v);
}

surreal::Value json_to_value(const nlohmann::ordered_json& v) { return surreal::from_json(v); }

jinja::Value json_to_template(const nlohmann::ordered_json& v) { return jinja::from_json(v); }

// Names a, b and c are listed as "one of a, b or c", each in backquotes; a single name drops the
// "one of".
std::string unknown_variant(std::string_view found, const std::vector<std::string_view>& names) {
    std::string expected;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) expected += i + 1 == names.size() ? " or " : ", ";
        expected += fmt::format("`{}`", names[i]);
    }
    return fmt::format("unknown variant `{}`, expected {}", found, names.size() > 1 ? "one of " + expected : expected);
}

namespace detail {

std::string missing_field(std::string_view name) { return fmt::format("missing field `{}`", name); }
std::string duplicate_field(std::string_view name) { return fmt::format("duplicate field `{}`", name); }
// Takes a finished failure text, so wrapping can be repeated: a missing y inside x in row 2 can
// read as row 2, field x, missing field y.
std::string in_field(std::string_view name, std::string_view failure) {
    return fmt::format("field `{}`: {}", name, failure);
}
std::string in_row(std::size_t index, std::string_view failure) { return fmt::format("row {}: {}", index, failure); }

}  // namespace detail

}  // namespace common::storage::types
