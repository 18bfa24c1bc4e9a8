/*
 * Applies a unified diff to a text held in memory. The patch is first parsed completely into
 * hunks, so a syntax error anywhere in it is reported before any line of the text is compared. The
 * hunks are then walked in order with two counters, one for the lines read from the text and one
 * for the lines written, and each hunk must sit exactly where its header says. There is no fuzzy
 * matching: a shifted position or a differing byte fails the whole call, and the partial output is
 * dropped.
 */
#include <charconv>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/storage/migrations/patch.hpp"
#include "lines.hpp"

namespace common::storage::migrations {
namespace {

constexpr std::string_view kNoNewline = "\\ No newline at end of file";

// After parsing, old_lines holds exactly old_count lines and new_lines exactly new_count, with
// context lines present in both. Applying a hunk relies on this when it advances by the counts.
struct Hunk {
    std::size_t old_start = 0, old_count = 0, new_start = 0, new_count = 0;
    std::size_t header_line = 0;             // 1-based, for messages
    std::vector<std::string> old_lines;      // with their line feeds
    std::vector<std::string> new_lines;
};

std::unexpected<MigrationError> malformed(std::size_t line, std::string_view why) {
    return std::unexpected(MigrationError{fmt::format("Malformed patch at line {}: {}", line, why)});
}

// Consumes the digits from the front of `text` and leaves the rest for the caller. No digit, or a
// number too large for size_t, gives nullopt and leaves `text` as it was.
std::optional<std::size_t> parse_number(std::string_view& text) {
    std::size_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end == text.data()) return std::nullopt;
    text.remove_prefix(static_cast<std::size_t>(end - text.data()));
    return value;
}

// "-a[,b]" or "+c[,d]"; a missing count means one line.
bool parse_range(std::string_view& text, char sign, std::size_t& start, std::size_t& count) {
    if (text.empty() || text.front() != sign) return false;
    text.remove_prefix(1);
    auto first = parse_number(text);
    if (!first) return false;
    start = *first;
    count = 1;
    if (!text.empty() && text.front() == ',') {
        text.remove_prefix(1);
        auto second = parse_number(text);
        if (!second) return false;
        count = *second;
    }
    return true;
}

bool parse_hunk_header(std::string_view line, Hunk& hunk) {
    if (!line.starts_with("@@ ")) return false;
    line.remove_prefix(3);
    if (!parse_range(line, '-', hunk.old_start, hunk.old_count)) return false;
    if (!line.starts_with(" ")) return false;
    line.remove_prefix(1);
    if (!parse_range(line, '+', hunk.new_start, hunk.new_count)) return false;
    // Only the start is checked, so text after the closing "@@", such as a function name, is
    // accepted and ignored.
    return line.starts_with(" @@");
}

std::string_view without_line_feed(std::string_view line) {
    return line.ends_with('\n') ? line.substr(0, line.size() - 1) : line;
}

MigrationResult<std::vector<Hunk>> parse_patch(std::string_view patch) {
    auto lines = split_lines(patch);
    // The file names in the two header lines are not read; the caller alone decides which text is
    // patched.
    if (lines.size() < 2 || !lines[0].starts_with("--- ") || !lines[1].starts_with("+++ ")) {
        return malformed(1, "expected the headers \"--- \" and \"+++ \"");
    }
    std::vector<Hunk> hunks;
    std::size_t at = 2;
    while (at < lines.size()) {
        Hunk hunk;
        hunk.header_line = at + 1;
        if (!parse_hunk_header(without_line_feed(lines[at]), hunk)) {
            return malformed(at + 1, "expected a hunk header \"@@ -a,b +c,d @@\"");
        }
        ++at;
        std::size_t old_seen = 0, new_seen = 0;
        std::vector<std::string>* last_side = nullptr;
        std::vector<std::string>* last_other = nullptr;
        // The counts decide where a hunk ends, not the look of the next line. The marker test
        // keeps the loop going once the counts are met, because a marker for the hunk's last line
        // comes after it.
        while (at < lines.size() && (old_seen < hunk.old_count || new_seen < hunk.new_count ||
                                     lines[at].starts_with(kNoNewline))) {
            auto line = lines[at];
            // Every stored body therefore ends with a line feed, which the marker case below can
            // remove without checking.
            if (!line.ends_with('\n')) return malformed(at + 1, "the patch must end with a line feed");
            auto body = line.substr(1);
            switch (line.front()) {
                case ' ':
                    hunk.old_lines.emplace_back(body);
                    hunk.new_lines.emplace_back(body);
                    ++old_seen, ++new_seen;
                    last_side = &hunk.old_lines, last_other = &hunk.new_lines;
                    break;
                case '-':
                    hunk.old_lines.emplace_back(body);
                    ++old_seen;
                    last_side = &hunk.old_lines, last_other = nullptr;
                    break;
                case '+':
                    hunk.new_lines.emplace_back(body);
                    ++new_seen;
                    last_side = &hunk.new_lines, last_other = nullptr;
                    break;
                case '\\':
                    if (!line.starts_with(kNoNewline) || last_side == nullptr) {
                        return malformed(at + 1, "unexpected \"\\\" line");
                    }
                    // The marker speaks about the line just before it, so that line loses its line
                    // feed. A context line was stored on both sides and has to lose it on both.
                    last_side->back().pop_back();
                    if (last_other != nullptr) last_other->back().pop_back();
                    // Clearing these makes a second marker in a row an error instead of cutting a
                    // real character off the line.
                    last_side = last_other = nullptr;
                    break;
                default:
                    return malformed(at + 1, "a hunk line must begin with ' ', '-', '+' or '\\'");
            }
            ++at;
        }
        if (old_seen != hunk.old_count || new_seen != hunk.new_count) {
            return malformed(hunk.header_line, "the hunk has fewer lines than its header counts");
        }
        hunks.push_back(std::move(hunk));
    }
    if (hunks.empty()) return malformed(3, "the patch has no hunk");
    return hunks;
}

// Where a range starts, 0-based. An empty range names the line after which it sits.
std::size_t first_index(std::size_t start, std::size_t count) {
    // For example, "-5,2" starts at index 4, while "-5,0" gives index 5, the place right after the
    // fifth line.
    return count == 0 ? start : start - 1;
}

}  // namespace

MigrationResult<std::string> apply_patch(std::string_view text, std::string_view patch) {
    auto hunks = parse_patch(patch);
    if (!hunks) return std::unexpected(hunks.error());
    auto lines = split_lines(text);
    std::string out;
    std::size_t cursor = 0;     // next unread line of `text`
    std::size_t written = 0;    // lines written to `out`
    for (const auto& hunk : *hunks) {
        // A start of 0 is valid only for an empty range, where it means before the first line;
        // with a count it would wrap around in first_index.
        if (hunk.old_count > 0 && hunk.old_start == 0) return malformed(hunk.header_line, "line numbers start at 1");
        auto start = first_index(hunk.old_start, hunk.old_count);
        // Equality is allowed, so a hunk may begin directly where the previous one ended.
        if (start < cursor) return malformed(hunk.header_line, "hunks overlap or are out of order");
        if (start + hunk.old_count > lines.size()) {
            return std::unexpected(MigrationError{
                fmt::format("Patch hunk at line {} does not match: the text ends at line {}",
                            hunk.header_line, lines.size())});
        }
        for (; cursor < start; ++cursor, ++written) out.append(lines[cursor]);
        // Checked only after the unchanged lines are copied, since `written` must count them.
        // Example: "@@ -2,2 +2,3 @@" copies one line, so written is 1 and matches 2 - 1;
        // afterwards cursor is 3 and written is 4. A following "@@ -6 +7 @@" copies two more
        // lines, and written 6 matches 7 - 1.
        if (first_index(hunk.new_start, hunk.new_count) != written) {
            return malformed(hunk.header_line, "the new line number disagrees with the hunks before it");
        }
        // Line feeds take part in the comparison, so a final line without one matches only if the
        // patch carries the marker for it.
        for (std::size_t i = 0; i < hunk.old_lines.size(); ++i) {
            if (lines[start + i] != hunk.old_lines[i]) {
                return std::unexpected(MigrationError{fmt::format(
                    "Patch hunk at line {} does not match line {} of the text", hunk.header_line,
                    start + i + 1)});
            }
        }
        cursor += hunk.old_count;
        for (const auto& line : hunk.new_lines) out.append(line);
        written += hunk.new_count;
    }
    for (; cursor < lines.size(); ++cursor) out.append(lines[cursor]);
    return out;
}

}  // namespace common::storage::migrations
