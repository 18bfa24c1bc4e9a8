/*
 * Runs trim over one table of UTF-8 inputs and names the failing row through its trace.
 */
#include "platform/text/trim.hpp"

#include <gtest/gtest.h>

namespace platform::text {
namespace {

struct TrimCase { const char* name; std::string_view input; std::string_view trimmed; };

TEST(Trim, removes_unicode_white_space_at_both_ends_only) {
    // The literals with an inner no-break space are split before "b", which is a hex digit and
    // would otherwise join the \xa0 escape. In the last row neither 0xFF nor the lone 0xC2 is a
    // whole character, so the spaces next to them stay.
    const TrimCase cases[] = {
        {"ascii spaces and controls", " \t\r\n\v\f a b \n", "a b"},
        {"no-break space", "\xc2\xa0id\xc2\xa0", "id"},
        {"next line", "\xc2\x85id", "id"},
        {"ideographic space", "\xe3\x80\x80id\xe3\x80\x80", "id"},
        {"em space and line separator", "\xe2\x80\x83id\xe2\x80\xa8", "id"},
        {"narrow no-break space", "id\xe2\x80\xaf", "id"},
        {"inner space kept", "a\xc2\xa0" "b", "a\xc2\xa0" "b"},
        {"zero width space is no white space", "\xe2\x80\x8bid", "\xe2\x80\x8bid"},
        {"only white space", " \xc2\xa0\xe3\x80\x80 ", ""},
        {"empty", "", ""},
        {"accented letters kept", " caf\xc3\xa9 ", "caf\xc3\xa9"},
        {"invalid bytes stop trimming", "\xff id \xc2", "\xff id \xc2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(trim(c.input), c.trimmed);
    }
}

}  // namespace
}  // namespace platform::text
