#pragma once
// Trimming by the Unicode White_Space property (space, tab, line breaks, no-break and ideographic
// spaces and the rest), the white space a user may type or paste around a form value.

#include <string_view>

namespace platform::text {

// The UTF-8 text without white space at either end; a byte sequence that is not valid UTF-8
// counts as text and stops the trimming there.
std::string_view trim(std::string_view text);

}  // namespace platform::text
