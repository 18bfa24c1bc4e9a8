/*
 * Walks UTF-8 text one code point at a time with ICU to count, cut, trim and quote it. The forward
 * walks share one step function that reports where the next code point starts; trimming the tail
 * walks backwards instead. Functions that return a view point into the caller's text, which must
 * outlive the result. Ill-formed bytes don't stop a walk; they come out as a negative code point.
 */
#include "platform/text/unicode.hpp"

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace platform::text {
namespace {

// One step over the text: the code point at `at` (or -1 for a bad byte) and the next offset.
struct Step {
    UChar32 code_point;
    std::size_t next;
};

// U8_NEXT moves the offset by at least one byte even on ill-formed input, so loops that follow
// `next` end. `at` must be below the text's size.
Step step_at(std::string_view text, std::size_t at) {
    auto length = static_cast<std::int32_t>(text.size());
    auto offset = static_cast<std::int32_t>(at);
    UChar32 c;
    U8_NEXT(reinterpret_cast<const std::uint8_t*>(text.data()), offset, length, c);
    return {c, static_cast<std::size_t>(offset)};
}

// The sign check keeps the negative value of a bad byte out of the property lookup, so trimming
// stops at such a byte.
bool is_white_space(UChar32 c) { return c >= 0 && u_hasBinaryProperty(c, UCHAR_WHITE_SPACE); }

bool escaped_as_code(UChar32 c) {
    // U+0020 is itself a space separator and would be escaped below without this line, as U+00A0
    // is.
    if (c == U' ') return false;
    switch (u_charType(c)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
        return true;
    default:
        // Combining marks would otherwise attach to the character or quote printed before them.
        return u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND);
    }
}

}  // namespace

std::size_t code_point_count(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t at = 0; at < text.size(); at = step_at(text, at).next) ++count;
    return count;
}

std::string_view first_code_points(std::string_view text, std::size_t count) {
    return first_code_points(text, count, text.size());
}

std::string_view first_code_points(std::string_view text, std::size_t count, std::size_t max_bytes) {
    std::size_t at = 0;
    for (std::size_t taken = 0; taken < count && at < text.size(); ++taken) {
        auto next = step_at(text, at).next;
        // A code point that would cross the byte limit is left out whole: "aé" with a limit of 2
        // gives "a", because é ends at byte 3.
        if (next > max_bytes) break;
        at = next;
    }
    return text.substr(0, at);
}

std::string_view trim_white_space(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        auto step = step_at(text, begin);
        if (!is_white_space(step.code_point)) break;
        begin = step.next;
    }
    std::size_t end = text.size();
    while (end > begin) {
        // Walk back to the start of the last code point.
        auto start = static_cast<std::int32_t>(end);
        UChar32 c;
        U8_PREV(reinterpret_cast<const std::uint8_t*>(text.data()), static_cast<std::int32_t>(begin), start, c);
        if (!is_white_space(c)) break;
        end = static_cast<std::size_t>(start);
    }
    return text.substr(begin, end - begin);
}

std::string debug_quote(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    for (std::size_t at = 0; at < text.size();) {
        auto step = step_at(text, at);
        auto c = step.code_point;
        switch (c) {
        case U'"': out += "\\\""; break;
        case U'\\': out += "\\\\"; break;
        case U'\n': out += "\\n"; break;
        case U'\r': out += "\\r"; break;
        case U'\t': out += "\\t"; break;
        case 0: out += "\\0"; break;
        default:
            // Ill-formed bytes skip the escape and are copied as they stand.
            if (c >= 0 && escaped_as_code(c)) out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
            else out.append(text.substr(at, step.next - at));
        }
        at = step.next;
    }
    out += '"';
    return out;
}

}  // namespace platform::text
