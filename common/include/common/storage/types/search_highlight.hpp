#pragma once
// Full-text highlights that are safe to print into a page. The searches ask the database to
// mark matches with two private-use characters; the marked text is then HTML-escaped and only
// the marks become <b> and </b>, so a stored "<script>" shows as text.

#include <optional>
#include <string>
#include <string_view>

namespace common::storage::types {

inline constexpr std::string_view kMatchOpen = "\xEE\x80\x80";   // U+E000
inline constexpr std::string_view kMatchClose = "\xEE\x80\x81";  // U+E001

std::string safe_highlight(std::string_view marked);
// Leaves an absent highlight absent.
void make_highlight_safe(std::optional<std::string>& highlight);

}  // namespace common::storage::types
