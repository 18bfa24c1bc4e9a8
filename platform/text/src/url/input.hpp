#pragma once
// The input as the state machine reads it.

#include <string>
#include <string_view>

namespace platform::text::detail {

// Ill-formed UTF-8 replaced by U+FFFD (one per maximal ill-formed subpart), leading and trailing
// C0 controls and spaces removed, tabs and line breaks removed anywhere. Returns a view of `raw`
// when nothing changes, else of `storage`.
std::string_view prepare_input(std::string_view raw, std::string& storage);

// UTF-8 with ill-formed sequences replaced by U+FFFD.
std::string to_well_formed_utf8(std::string_view bytes);

bool is_well_formed_utf8(std::string_view bytes);

}  // namespace platform::text::detail
