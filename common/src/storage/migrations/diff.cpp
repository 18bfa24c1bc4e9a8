/*
 * Writes the difference between two texts as a unified diff. edit_script turns both into one list
 * of kept, removed and added lines, and make_patch cuts that list into hunks with up to three
 * lines of context on either side. Lines keep their newline, so a missing one at the end of a text
 * counts as a difference.
 */
#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/storage/migrations/patch.hpp"
#include "lines.hpp"

namespace common::storage::migrations {
namespace {

constexpr std::size_t kContext = 3;

enum class Op { Keep, Remove, Add };

struct Edit {
    Op op;
    std::string_view line;
};

// Longest common subsequence of lines; the schema text is a few hundred lines, so the quadratic
// table is small.
std::vector<Edit> edit_script(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b) {
    // common[i][j] is the length of the longest common subsequence of a from i and b from j. The
    // extra row and column of zeros stand for an exhausted side, so the fill runs backwards from
    // them.
    std::vector<std::vector<std::uint32_t>> common(a.size() + 1, std::vector<std::uint32_t>(b.size() + 1, 0));
    for (std::size_t i = a.size(); i-- > 0;) {
        for (std::size_t j = b.size(); j-- > 0;) {
            common[i][j] = a[i] == b[j] ? common[i + 1][j + 1] + 1 : std::max(common[i + 1][j], common[i][j + 1]);
        }
    }
    std::vector<Edit> edits;
    std::size_t i = 0, j = 0;
    // Follows the table forwards, and a tie goes to the addition. For a = x, y and b = x, z this
    // gives keep x, add z, remove y; the pass below then moves the removal in front of the
    // addition.
    while (i < a.size() || j < b.size()) {
        if (i < a.size() && j < b.size() && a[i] == b[j]) {
            edits.push_back({Op::Keep, a[i++]});
            ++j;
        } else if (j < b.size() && (i == a.size() || common[i][j + 1] >= common[i + 1][j])) {
            edits.push_back({Op::Add, b[j++]});
        } else {
            edits.push_back({Op::Remove, a[i++]});
        }
    }
    // Removals before additions within a change, as diff tools write them.
    for (std::size_t k = 0; k < edits.size();) {
        auto end = k;
        while (end < edits.size() && edits[end].op != Op::Keep) ++end;
        // The partition has to be stable, or the removed and added lines would lose their order in
        // the text.
        std::stable_partition(edits.begin() + static_cast<std::ptrdiff_t>(k),
                              edits.begin() + static_cast<std::ptrdiff_t>(end),
                              [](const Edit& e) { return e.op == Op::Remove; });
        k = end == k ? k + 1 : end;
    }
    return edits;
}

void append_line(std::string& out, char prefix, std::string_view line) {
    out.push_back(prefix);
    out.append(line);
    if (!line.ends_with('\n')) out.append("\n\\ No newline at end of file\n");
}

// start counts the lines before the range: start 4 gives "5" for one line, "5,3" for three and
// "4,0" for none.
std::string range(std::size_t start, std::size_t count) {
    // An empty range names the line before it.
    auto first = count == 0 ? start : start + 1;
    return count == 1 ? fmt::format("{}", first) : fmt::format("{},{}", first, count);
}

}  // namespace

std::string make_patch(std::string_view before, std::string_view after) {
    if (before == after) return {};
    auto edits = edit_script(split_lines(before), split_lines(after));
    std::string out = "--- original\n+++ modified\n";
    std::size_t k = 0;
    std::size_t old_line = 0, new_line = 0;  // lines consumed before edits[k]
    while (k < edits.size()) {
        if (edits[k].op == Op::Keep) {
            ++k, ++old_line, ++new_line;
            continue;
        }
        // A hunk: back up to kContext lines of context, then run until kContext * 2 unchanged
        // lines separate this change from the next.
        auto lead = std::min<std::size_t>(kContext, k);
        auto begin = k - lead;
        auto end = k;
        std::size_t quiet = 0;
        // Six unchanged lines between two changes still keep them in one hunk; the seventh ends
        // it.
        while (end < edits.size() && quiet <= kContext * 2) {
            quiet = edits[end].op == Op::Keep ? quiet + 1 : 0;
            ++end;
        }
        // Trims the unchanged tail to three lines. After a split at seven, at least four kept
        // lines precede the next change, so its leading context cannot overlap this hunk.
        if (quiet > kContext) end -= quiet - kContext;
        // The lead lines are all kept lines, so they count equally on both sides.
        auto old_start = old_line - lead, new_start = new_line - lead;
        std::size_t old_count = 0, new_count = 0;
        std::string body;
        for (auto e = begin; e < end; ++e) {
            switch (edits[e].op) {
                case Op::Keep: append_line(body, ' ', edits[e].line), ++old_count, ++new_count; break;
                case Op::Remove: append_line(body, '-', edits[e].line), ++old_count; break;
                case Op::Add: append_line(body, '+', edits[e].line), ++new_count; break;
            }
        }
        out += fmt::format("@@ -{} +{} @@\n", range(old_start, old_count), range(new_start, new_count));
        out += body;
        // Starts at k, not begin, because the leading context was already counted when it was
        // passed.
        for (auto e = k; e < end; ++e) {
            if (edits[e].op != Op::Add) ++old_line;
            if (edits[e].op != Op::Remove) ++new_line;
        }
        k = end;
    }
    return out;
}

}  // namespace common::storage::migrations
