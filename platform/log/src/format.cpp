/*
 * Builds the text of one event line: timestamp, level, spans from the outside in, target, message
 * and fields, in that order. Painter adds the colour codes around single pieces, so with colour
 * off the same path yields plain text. Text values and the message go through one escaping
 * routine, which treats quotes and backslashes differently for the two. The finished line has no
 * line break; the caller adds it when writing.
 */
#include <chrono>
#include <type_traits>

#include <fmt/format.h>

#include "platform/text/unicode.hpp"
#include "platform/text/utf8.hpp"
#include "subscriber.hpp"

namespace platform::log {
namespace {

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kBold = "\x1b[1m";
constexpr std::string_view kItalic = "\x1b[3m";

// The names are padded to five characters so that what follows lines up. The return after the
// switch serves values outside the enum.
constexpr std::string_view level_text(Level level) {
    switch (level) {
        case Level::Error: return "ERROR";
        case Level::Warn: return " WARN";
        case Level::Info: return " INFO";
        case Level::Debug: return "DEBUG";
        case Level::Trace: return "TRACE";
    }
    return "ERROR";
}

constexpr std::string_view level_colour(Level level) {
    switch (level) {
        case Level::Error: return "\x1b[31m";
        case Level::Warn: return "\x1b[33m";
        case Level::Info: return "\x1b[32m";
        case Level::Debug: return "\x1b[34m";
        case Level::Trace: return "\x1b[35m";
    }
    return "";
}

// Writes `text` wrapped in `style` when colour is on.
struct Painter {
    // Refers to the line being built, so a Painter must not outlive that string.
    std::string& out;
    bool colour;

    void put(std::string_view style, std::string_view text) const {
        if (colour) out += style;
        out += text;
        // Each piece resets its own style, so no colour runs on into the next piece or past the
        // end of the line.
        if (colour) out += kReset;
    }
};

void append_value(std::string& out, const Value& value) {
    std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::string>) out += quote(v);
            else if constexpr (std::is_same_v<T, bool>) out += v ? "true" : "false";
            else out += fmt::format("{}", v);
        },
        value);
}

void append_field(const Painter& paint, std::string_view name, const Value& value) {
    paint.put(kItalic, name);
    paint.put(kDim, "=");
    append_value(paint.out, value);
}

void append_timestamp(std::string& out, std::chrono::system_clock::time_point when) {
    using namespace std::chrono;
    // Cut to microseconds so that the fraction fits the six digits of the format; the clock's own
    // unit may be finer.
    auto micros = time_point_cast<microseconds>(when);
    // Floor rounds down before 1970 too, which keeps the time of day from going negative: one
    // second before the epoch is 1969-12-31 at 23:59:59.
    auto day = floor<days>(micros);
    year_month_day ymd{day};
    hh_mm_ss hms{micros - day};
    fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", int(ymd.year()),
                   unsigned(ymd.month()), unsigned(ymd.day()), hms.hours().count(), hms.minutes().count(),
                   hms.seconds().count(), hms.subseconds().count());
}

// Nodes link from the inner span to the outer one, so they are collected first and walked in
// reverse. With "db" inside "request{id=7}" the result is "request{id=7}:db: "; with no spans
// nothing is added, not even the blank.
void append_spans(const Painter& paint, const SpanNode* innermost) {
    std::vector<const SpanNode*> chain;
    for (auto* node = innermost; node; node = node->parent.get()) chain.push_back(node);
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        const SpanNode& span = **it;
        paint.put(kBold, span.name);
        if (!span.fields.empty()) {
            paint.put(kBold, "{");
            bool first = true;
            for (const auto& [name, value] : span.fields) {
                if (!first) paint.out += ' ';
                first = false;
                append_field(paint, name, value);
            }
            paint.put(kBold, "}");
        }
        paint.out += ':';
    }
    if (!chain.empty()) paint.out += ' ';
}

// Control characters (C0, DEL and C1) are escaped wherever outside text lands in a line, so no
// text can end a line early or forge the start of another; quoted texts also escape their quote
// and backslash. A byte that is no UTF-8 is kept as it is.
void append_escaped(std::string& out, std::string_view text, bool quoted) {
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t start = at;
        // The loop counts on decode() moving `at` past the whole character when it succeeds and
        // leaving it in place when it fails. The failing branch then steps on by one byte itself,
        // which keeps the loop moving.
        const auto c = platform::text::utf8::decode(text, at);
        if (!c) {
            out += text[at++];
            continue;
        }
        switch (*c) {
            // An unquoted message keeps its quotes and backslashes as they are. There a real
            // newline and a typed backslash followed by n look the same in the line.
            case U'"': out += quoted ? "\\\"" : "\""; break;
            case U'\\': out += quoted ? "\\\\" : "\\"; break;
            case U'\n': out += "\\n"; break;
            case U'\r': out += "\\r"; break;
            case U'\t': out += "\\t"; break;
            case U'\0': out += "\\0"; break;
            default:
                if (platform::text::is_control(*c))
                    fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<std::uint32_t>(*c));
                else
                    out.append(text, start, at - start);
        }
    }
}

}  // namespace

std::string quote(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    append_escaped(out, text, true);
    out += '"';
    return out;
}

std::string format_line(std::chrono::system_clock::time_point when, Level level, std::string_view target,
                        std::string_view message, std::span<const Field> fields, const SpanNode* innermost,
                        bool colour) {
    std::string out;
    // Only a first guess at the size, to save reallocations; a longer line still grows as needed.
    out.reserve(96 + message.size());
    Painter paint{out, colour};
    // Built apart from the line because Painter wraps a finished text in its style.
    std::string stamp;
    append_timestamp(stamp, when);
    paint.put(kDim, stamp);
    out += ' ';
    paint.put(level_colour(level), level_text(level));
    out += ' ';
    append_spans(paint, innermost);
    paint.put(kDim, target);
    paint.put(kDim, ":");
    out += ' ';
    append_escaped(out, message, false);
    for (const auto& field : fields) {
        out += ' ';
        append_field(paint, field.name, field.value);
    }
    return out;
}

}  // namespace platform::log
