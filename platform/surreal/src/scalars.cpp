// Datetime, UUID and duration: their text forms.
#include <date/date.h>
#include <fmt/format.h>

#include <charconv>
#include <limits>

#include "platform/surreal/value.hpp"

namespace platform::surreal {

namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads exactly n digits at pos.
std::optional<int> digits(std::string_view text, std::size_t pos, std::size_t n) {
    // A text that ends too soon gives nullopt instead of being read past its end. parse_rfc3339
    // relies on this: once its fields are read, the separators between them are known to exist.
    if (pos + n > text.size()) return std::nullopt;
    int value = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
        if (!is_digit(text[i])) return std::nullopt;
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

// Gives -1 for anything but a hex digit, so a hyphen or stray letter inside a byte's pair makes
// Uuid::parse fail.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Each unit either divides a second exactly or is a whole number of seconds. Duration::parse
// divides by that rule, so a unit breaking it would lose its remainder.
struct DurationUnit {
    std::string_view name;
    std::uint64_t nanos;
};
// Longest names first where one is a prefix of another ("ms" before "m").
constexpr DurationUnit kUnits[] = {
    {"ns", 1},
    {"us", 1'000},
    {"\xC2\xB5s", 1'000},  // µs
    {"ms", 1'000'000},
    {"s", 1'000'000'000},
    {"m", 60ull * 1'000'000'000},
    {"h", 3'600ull * 1'000'000'000},
    {"d", 86'400ull * 1'000'000'000},
    {"w", 7ull * 86'400 * 1'000'000'000},
    {"y", 365ull * 86'400 * 1'000'000'000},
};

}  // namespace

// Rounds down rather than toward zero, so the nanoseconds stay in 0 to 999,999,999 before 1970
// too: one nanosecond before the epoch becomes seconds -1 and nanoseconds 999,999,999.
Datetime Datetime::from_time_point(TimePoint t) {
    auto secs = std::chrono::floor<std::chrono::seconds>(t);
    return {secs.time_since_epoch().count(), static_cast<std::uint32_t>((t - secs).count())};
}

Datetime Datetime::now() {
    return from_time_point(std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
}

Datetime::TimePoint Datetime::to_time_point() const {
    return TimePoint(std::chrono::seconds(seconds) + std::chrono::nanoseconds(nanoseconds));
}

std::string Datetime::to_rfc3339() const {
    using namespace std::chrono;
    sys_seconds secs{std::chrono::seconds(seconds)};
    // Floors as well, so the time of day is never negative: second -1 is 23:59:59 on 1969-12-31.
    auto day = floor<date::days>(secs);
    date::year_month_day ymd{day};
    date::hh_mm_ss<std::chrono::seconds> tod{secs - day};
    std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                  tod.hours().count(), tod.minutes().count(), tod.seconds().count());
    // The fraction takes the shortest of three, six or nine digits that loses nothing: 120,000,000
    // gives ".120", 1,000 gives ".000001", and zero gives no fraction at all.
    if (nanoseconds != 0) {
        if (nanoseconds % 1'000'000 == 0) {
            out += fmt::format(".{:03}", nanoseconds / 1'000'000);
        } else if (nanoseconds % 1'000 == 0) {
            out += fmt::format(".{:06}", nanoseconds / 1'000);
        } else {
            out += fmt::format(".{:09}", nanoseconds);
        }
    }
    out += 'Z';
    return out;
}

std::optional<Datetime> Datetime::parse_rfc3339(std::string_view text) {
    auto year = digits(text, 0, 4);
    auto month = digits(text, 5, 2);
    auto day = digits(text, 8, 2);
    auto hour = digits(text, 11, 2);
    auto minute = digits(text, 14, 2);
    auto second = digits(text, 17, 2);
    // The last field ends at index 19, so passing this check also makes the separator indexes
    // below valid.
    if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
    if (text[4] != '-' || text[7] != '-' || text[13] != ':' || text[16] != ':') return std::nullopt;
    if (text[10] != 'T' && text[10] != 't' && text[10] != ' ') return std::nullopt;
    // A leap second written as 60 is refused.
    if (*hour > 23 || *minute > 59 || *second > 59) return std::nullopt;
    date::year_month_day ymd{date::year(*year), date::month(static_cast<unsigned>(*month)),
                             date::day(static_cast<unsigned>(*day))};
    // Rejects days the calendar lacks, such as 2023-02-29.
    if (!ymd.ok()) return std::nullopt;

    std::size_t pos = 19;
    std::uint32_t nanos = 0;
    if (pos < text.size() && text[pos] == '.') {
        ++pos;
        std::size_t start = pos;
        // Weight of the next fraction digit: ".5" adds 5 * 100,000,000. After the ninth digit it
        // reaches 0, so further digits are accepted but dropped, not rounded.
        std::uint32_t scale = 100'000'000;
        while (pos < text.size() && is_digit(text[pos])) {
            nanos += static_cast<std::uint32_t>(text[pos] - '0') * scale;
            scale /= 10;
            ++pos;
        }
        if (pos == start) return std::nullopt;
    }
    // The zone is mandatory; a text ending after its seconds or fraction is refused.
    if (pos >= text.size()) return std::nullopt;
    std::int64_t offset = 0;
    if (text[pos] == 'Z' || text[pos] == 'z') {
        ++pos;
    } else if (text[pos] == '+' || text[pos] == '-') {
        auto oh = digits(text, pos + 1, 2);
        auto om = digits(text, pos + 4, 2);
        if (!oh || !om || text[pos + 3] != ':' || *oh > 23 || *om > 59) return std::nullopt;
        // The sign covers hours and minutes alike. The offset is subtracted below to reach UTC, so
        // 02:00:00+02:00 on 1970-01-01 gives second 0.
        offset = (*oh * 3600 + *om * 60) * (text[pos] == '-' ? -1 : 1);
        pos += 6;
    } else {
        return std::nullopt;
    }
    if (pos != text.size()) return std::nullopt;

    // Counted in 64 bits: the days since 1970 of a late year times 86,400 overflow an int.
    std::int64_t secs = std::int64_t{date::sys_days(ymd).time_since_epoch().count()} * 86'400 + *hour * 3600 + *minute * 60 +
                        *second - offset;
    return Datetime{secs, nanos};
}

std::string Uuid::to_string() const {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Hyphens go before these bytes, giving groups of 8, 4, 4, 4 and 12 digits.
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += kHex[bytes[i] >> 4];
        out += kHex[bytes[i] & 0xF];
    }
    return out;
}

// Accepts only the hyphenated form of 36 characters, in either letter case. Every group has an
// even number of digits, so reading them in pairs never straddles a hyphen, never passes the end
// and fills exactly 16 bytes.
std::optional<Uuid> Uuid::parse(std::string_view text) {
    if (text.size() != 36) return std::nullopt;
    Uuid uuid;
    std::size_t b = 0;
    for (std::size_t i = 0; i < text.size();) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (text[i] != '-') return std::nullopt;
            ++i;
            continue;
        }
        int hi = hex_value(text[i]);
        int lo = hex_value(text[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        uuid.bytes[b++] = static_cast<std::uint8_t>(hi << 4 | lo);
        i += 2;
    }
    return uuid;
}

std::string Duration::to_string() const {
    // Zero amounts are left out below, so without this a zero duration would become an empty text,
    // which parse refuses.
    if (seconds == 0 && nanoseconds == 0) return "0ns";
    std::string out;
    std::uint64_t rest = seconds;
    auto put = [&out](std::uint64_t amount, std::string_view unit) {
        if (amount != 0) out += fmt::format("{}{}", amount, unit);
    };
    // Takes the largest unit first and passes the remainder down, so 90,061 seconds become
    // "1d1h1m1s". A year is a fixed 365 days, as in kUnits.
    put(rest / (365 * 86'400), "y");
    rest %= 365 * 86'400;
    put(rest / (7 * 86'400), "w");
    rest %= 7 * 86'400;
    put(rest / 86'400, "d");
    rest %= 86'400;
    put(rest / 3'600, "h");
    rest %= 3'600;
    put(rest / 60, "m");
    put(rest % 60, "s");
    put(nanoseconds / 1'000'000, "ms");
    put(nanoseconds / 1'000 % 1'000, "\xC2\xB5s");
    put(nanoseconds % 1'000, "ns");
    return out;
}

// Sums amount and unit pairs, as in "1h30m" for 5,400 seconds. Units may come in any order and
// repeat; signs, spaces and a number without a unit are refused.
std::optional<Duration> Duration::parse(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::uint64_t secs = 0;
    std::uint64_t nanos = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::uint64_t amount = 0;
        auto [end, ec] = std::from_chars(text.data() + pos, text.data() + text.size(), amount);
        if (ec != std::errc() || end == text.data() + pos) return std::nullopt;
        pos = static_cast<std::size_t>(end - text.data());
        const DurationUnit* unit = nullptr;
        for (const auto& u : kUnits) {
            // The longest matching name wins whatever the table's order, so "5ms" is not taken as
            // five minutes followed by a stray "s".
            if (text.substr(pos).starts_with(u.name) && (!unit || u.name.size() > unit->name.size())) unit = &u;
        }
        if (!unit) return std::nullopt;
        pos += unit->name.size();
        // Whole seconds and nanoseconds apart, so that long durations cannot overflow unnoticed.
        std::uint64_t add_secs;
        if (unit->nanos >= kNanosPerSecond) {
            if (__builtin_mul_overflow(amount, unit->nanos / kNanosPerSecond, &add_secs)) return std::nullopt;
        } else {
            // Splitting before multiplying keeps the product below one second: 1,500 ms adds 1
            // second and 500 * 1,000,000 nanoseconds.
            std::uint64_t per_second = kNanosPerSecond / unit->nanos;
            add_secs = amount / per_second;
            nanos += amount % per_second * unit->nanos;
        }
        // Both nanosecond parts are below a second, so at most one second carries over. The inner
        // sum cannot wrap: a carry arises only from units below a second, whose add_secs is far
        // from the 64-bit limit.
        if (__builtin_add_overflow(secs, add_secs + nanos / kNanosPerSecond, &secs)) return std::nullopt;
        nanos %= kNanosPerSecond;
    }
    // The [seconds, nanoseconds] form holds signed 64-bit seconds; a longer text could not be sent back.
    if (secs > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return Duration{secs, static_cast<std::uint32_t>(nanos)};
}

}  // namespace platform::surreal
