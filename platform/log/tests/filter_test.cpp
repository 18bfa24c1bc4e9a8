/*
 * Tests the filter through its public functions: which events pass, what the notes say and which
 * directives remain. The first two tests run over tables, so a new rule usually needs just a new
 * row. Parsing and checking are tested together in the first table, while the notes are compared
 * as whole texts in the second.
 */
#include "platform/log/filter.hpp"

#include <gtest/gtest.h>

namespace platform::log {
namespace {

// One row: the directives to parse, the event to ask about and whether it should pass.
struct EnabledCase {
    const char* directives;
    Level level;
    const char* target;
    bool enabled;
};

// Several rows get past the quick refusal on purpose. In "info,main=off" the highest level is
// Info, so an error from "main" is refused by the longer directive and not by that first
// comparison; "mainline" isn't below "main" and falls back to "info". In "off,main=trace" the
// highest level is Trace, yet "common" is covered by "off" alone.
constexpr EnabledCase kEnabledCases[] = {
    // Default and level-only directives.
    {"", Level::Error, "main", true},
    {"", Level::Warn, "main", false},
    {"info", Level::Info, "common::storage::db", true},
    {"info", Level::Debug, "common::storage::db", false},
    {"INFO", Level::Info, "main", true},
    {"trace", Level::Trace, "anything", true},
    {"off", Level::Error, "main", false},
    {"warn", Level::Warn, "main", true},
    // A target covers itself and the modules below it, on "::" boundaries only.
    {"common=debug", Level::Debug, "common", true},
    {"common=debug", Level::Debug, "common::storage::db", true},
    {"common=debug", Level::Debug, "commonx", false},
    {"common=debug", Level::Error, "main", false},
    {"common::storage=debug", Level::Debug, "common::storage_x", false},
    // The longest matching target decides, whatever the order.
    {"common=debug,common::storage=warn", Level::Info, "common::storage::db", false},
    {"common::storage=warn,common=debug", Level::Info, "common::storage::db", false},
    {"common::storage=warn,common=debug", Level::Debug, "common::utils", true},
    {"info,main=off", Level::Error, "main", false},
    {"info,main=off", Level::Info, "mainline", true},
    {"off,main=trace", Level::Trace, "main", true},
    {"off,main=trace", Level::Error, "common", false},
    // Same target twice: the later directive decides.
    {"main=info,main=error", Level::Info, "main", false},
    {"main=error,main=info", Level::Info, "main", true},
    // Blanks around entries and empty entries are harmless.
    {" info , ,main = debug ", Level::Debug, "main", true},
    {",,", Level::Error, "main", true},
    // Only bad directives: ERROR alone passes.
    {"loud,main=shout", Level::Warn, "main", false},
    {"loud,main=shout", Level::Error, "main", true},
    // A bad directive does not spoil the good ones.
    {"loud,debug", Level::Debug, "main", true},
};

TEST(Filter, decides_by_longest_matching_target) {
    for (const auto& c : kEnabledCases) {
        // All rows share one assertion, so the trace is what tells which row failed.
        SCOPED_TRACE(testing::Message() << "directives=\"" << c.directives << "\" target=" << c.target
                                        << " level=" << int(c.level));
        // No notes are asked for here, so bad entries are dropped silently.
        EXPECT_EQ(Filter::parse(c.directives).enabled(c.level, c.target), c.enabled);
    }
}

// The notes are expected in the order of the entries; an empty list means that nothing is
// reported.
struct NoteCase {
    const char* directives;
    std::vector<std::string> notes;
};

// The texts are compared exactly, so rewording a message in the parser means changing it here too.
// The rows also fix which reason wins: "=info" has a valid level but is refused for its empty
// target, and "main=" passes the target checks and then reports an empty level.
TEST(Filter, notes_each_bad_directive_with_its_reason) {
    const NoteCase cases[] = {
        {"info,main=debug", {}},
        {"", {}},
        {"loud",
         {"ignoring log directive \"loud\": expected a level (trace, debug, info, warn, error, off) or a "
          "target=level pair"}},
        {"main=shout,info",
         {"ignoring log directive \"main=shout\": unknown level \"shout\" (expected trace, debug, info, warn, "
          "error or off)"}},
        {"=info", {"ignoring log directive \"=info\": the target before \"=\" is empty"}},
        {"main=", {"ignoring log directive \"main=\": unknown level \"\" (expected trace, debug, info, warn, "
                   "error or off)"}},
        {"main[span]=debug", {"ignoring log directive \"main[span]=debug\": span and field selectors are not "
                              "supported"}},
        {"my target=info", {"ignoring log directive \"my target=info\": a target holds no blanks"}},
        {"a=b=c,loud", {"ignoring log directive \"a=b=c\": unknown level \"b=c\" (expected trace, debug, info, "
                        "warn, error or off)",
                        "ignoring log directive \"loud\": expected a level (trace, debug, info, warn, error, off) "
                        "or a target=level pair"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.directives);
        // Fresh for each row, because parse() appends to the vector and doesn't clear it.
        std::vector<std::string> notes;
        Filter::parse(c.directives, &notes);
        EXPECT_EQ(notes, c.notes);
    }
}

// "loud" is neither a level nor a pair and "x=" has an empty level, so one of the three entries is
// left. As a valid one remains, the errors-only fallback isn't used.
TEST(Filter, keeps_only_the_valid_directives) {
    auto filter = Filter::parse("loud,main=debug,x=");
    // An ASSERT and not an EXPECT, because the lines below read element 0 and must not run on an
    // empty list.
    ASSERT_EQ(filter.directives().size(), 1u);
    EXPECT_EQ(filter.directives()[0].target, "main");
    EXPECT_EQ(filter.directives()[0].level, LevelFilter::Debug);
}

}  // namespace
}  // namespace platform::log
