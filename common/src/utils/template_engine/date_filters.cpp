// Date and time filters over RFC 3339 timestamps (as records hand them to templates) or Unix
// seconds, converted to an IANA time zone.

#include "date_filters.hpp"

#include <date/date.h>
#include <date/tz.h>
#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <optional>
#include <sstream>

#include "platform/log/log.hpp"

namespace common::utils::template_engine {

namespace jinja = platform::jinja;
using jinja::Value;

namespace {

constexpr std::string_view kTarget = "common::utils::template_engine";

using Micros = std::chrono::sys_time<std::chrono::microseconds>;

jinja::CallError fail(std::string message) { return jinja::CallError{std::move(message), std::nullopt}; }

// Reads exactly n decimal digits at pos. The bounds check comes first, so callers may probe
// positions past the end of a short text. On failure out may already hold a partial number and
// must not be used.
bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
    if (pos + n > s.size()) return false;
    out = 0;
    for (std::size_t i = 0; i < n; ++i) {
        char c = s[pos + i];
        if (c < '0' || c > '9') return false;
        out = out * 10 + (c - '0');
    }
    return true;
}

// "2025-01-31T14:05:00Z", with an optional fraction, a blank for the "T" and an offset.
std::optional<Micros> parse_rfc3339(std::string_view s) {
    int year, month, day, hour, minute, second;
    // The order matters: the size test precedes the direct indexing, so s[4] up to s[16] are
    // within bounds once 19 characters are known to exist.
    if (!digits(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, month) || s[7] != '-' ||
        !digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !digits(s, 11, 2, hour) ||
        s[13] != ':' || !digits(s, 14, 2, minute) || s[16] != ':' || !digits(s, 17, 2, second))
        return std::nullopt;
    std::size_t pos = 19;
    std::int64_t micros = 0;
    if (pos < s.size() && s[pos] == '.') {
        ++pos;
        int n = 0;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
            // Digits after the sixth are read but dropped, not rounded: ".1234567" gives 123456.
            // Shorter fractions are padded below, so ".5" starts as 5 and five multiplications
            // make it 500000.
            if (n < 6) micros = micros * 10 + (s[pos] - '0');
            ++n;
            ++pos;
        }
        if (n == 0) return std::nullopt;
        for (int i = n; i < 6; ++i) micros *= 10;
    }
    int offset_minutes = 0;
    if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
        ++pos;
    } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
        int oh, om;
        if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om)) return std::nullopt;
        // The offset is local time minus UTC and is subtracted below: "-05:30" gives -330, so
        // 14:05 at that offset becomes 19:35 UTC.
        offset_minutes = (oh * 60 + om) * (s[pos] == '-' ? -1 : 1);
        pos += 6;
    } else {
        return std::nullopt;
    }
    if (pos != s.size()) return std::nullopt;
    date::year_month_day ymd{date::year{year}, date::month{static_cast<unsigned>(month)}, date::day{static_cast<unsigned>(day)}};
    // Second 60 is let through for leap seconds and rolls over in the sum below: 23:59:60 becomes
    // 00:00:00 of the next day. ok() rejects impossible dates such as February 30.
    if (!ymd.ok() || hour > 23 || minute > 59 || second > 60) return std::nullopt;
    auto t = date::sys_days{ymd} + std::chrono::hours{hour} + std::chrono::minutes{minute} + std::chrono::seconds{second} +
             std::chrono::microseconds{micros} - std::chrono::minutes{offset_minutes};
    return Micros(std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()));
}

jinja::CallResult<Micros> to_time(const Value& value) {
    if (value.is_string()) {
        if (auto t = parse_rfc3339(value.as_string())) return *t;
        return std::unexpected(fail(fmt::format("'{}' is not a date and time", value.as_string())));
    }
    if (value.kind() == Value::Kind::Int || value.kind() == Value::Kind::Float) {
        double seconds = value.to_double();
        // The bound keeps the conversion in range: 1e12 seconds are 1e18 microseconds, below the
        // int64 limit of about 9.2e18. NaN and infinities fail the first test and end in the error
        // below.
        if (std::isfinite(seconds) && std::fabs(seconds) < 1e12)
            return Micros(std::chrono::microseconds(static_cast<std::int64_t>(std::llround(seconds * 1e6))));
    }
    return std::unexpected(fail(fmt::format("a value of type {} is not a date and time", value.type_name())));
}

// A missing or empty zone is UTC: a user whose zone was never set sees dated pages, and a page
// of many dates writes no line for each. An unknown name also renders in UTC, with a warning.
const date::time_zone* find_zone(const Value* tz) {
    std::string name = tz && !tz->is_undefined() && !tz->is_none() ? tz->to_string() : "";
    if (name.empty()) return date::locate_zone("UTC");
    // locate_zone reports an unknown name by throwing, and catching it here keeps one bad setting
    // from aborting the whole page.
    try {
        return date::locate_zone(name);
    } catch (const std::exception&) {
    }
    platform::log::warn(kTarget, "Unknown time zone, rendering in UTC", {{"tz", name}});
    return date::locate_zone("UTC");
}

enum class Part { DateTime, Date, Time };

std::string pattern_for(Part part, std::string_view format) {
    // A percent sign anywhere makes the format a literal strftime-style pattern. Otherwise it is
    // looked up as a name, and an unrecognised name gets the same pattern as "medium", the
    // default.
    if (format.find('%') != std::string_view::npos) return std::string(format);
    switch (part) {
        case Part::DateTime:
            if (format == "short") return "%Y-%m-%d %H:%M";
            if (format == "long") return "%B %d %Y %H:%M:%S";
            if (format == "full") return "%A, %B %d %Y %H:%M:%S";
            if (format == "iso") return "%Y-%m-%dT%H:%M:%S%Ez";
            return "%b %d %Y %H:%M";
        case Part::Date:
            if (format == "short") return "%Y-%m-%d";
            if (format == "long") return "%B %d %Y";
            if (format == "full") return "%A, %B %d %Y";
            if (format == "iso") return "%Y-%m-%d";
            return "%b %d %Y";
        case Part::Time:
            if (format == "short") return "%H:%M";
            if (format == "iso") return "%H:%M:%S%Ez";
            return "%H:%M:%S";
    }
    return "%Y-%m-%d %H:%M";
}

// Builds the filter shared by all three names; part only selects the pattern table. Arguments are
// format and then tz, by position or keyword, and a keyword overrides the positional value because
// it is read later. An unknown keyword is an error, while positional arguments after the second
// are ignored.
jinja::Filter make_filter(Part part) {
    return [part](jinja::CallContext&, const Value& value, const jinja::Args& args) -> jinja::CallResult<Value> {
        const Value* format = args.positional.size() > 0 ? &args.positional[0] : nullptr;
        const Value* tz = args.positional.size() > 1 ? &args.positional[1] : nullptr;
        for (const auto& kw : args.keyword) {
            if (kw.name == "format") format = &kw.value;
            else if (kw.name == "tz") tz = &kw.value;
            else return std::unexpected(fail(fmt::format("unexpected keyword argument '{}'", kw.name)));
        }
        auto time = to_time(value);
        if (!time) return std::unexpected(time.error());
        std::string format_name = format && !format->is_undefined() ? format->to_string() : "medium";
        // Unix seconds do not depend on a zone, so this returns an integer before tz is looked at,
        // and a bad zone name logs no warning here.
        if (format_name == "unix")
            return Value(static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::seconds>(time->time_since_epoch()).count()));
        // Flooring to whole seconds matters because %S prints a fraction for finer durations:
        // without it "short" would be unaffected, but "long" would end in something like
        // 14:05:00.250000.
        auto zoned = date::make_zoned(find_zone(tz), std::chrono::floor<std::chrono::seconds>(*time));
        std::ostringstream out;
        date::to_stream(out, pattern_for(part, format_name).c_str(), zoned);
        return Value(out.str());
    };
}

jinja::CallResult<Value> now(jinja::CallContext&, const jinja::Args&) {
    // With microsecond precision %S prints six decimals, as in "2025-01-31T14:05:00.250000Z".
    // parse_rfc3339 accepts that form, so the result can be piped straight into the filters above.
    auto t = std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now());
    return Value(date::format("%Y-%m-%dT%H:%M:%SZ", t));
}

}  // namespace

void add_date_filters(jinja::Environment& environment) {
    environment.add_filter("datetimeformat", make_filter(Part::DateTime));
    environment.add_filter("dateformat", make_filter(Part::Date));
    environment.add_filter("timeformat", make_filter(Part::Time));
    environment.add_function("now", now);
}

}  // namespace common::utils::template_engine
