#pragma once
// UTF-8 pieces shared by the readers.

#include <cstddef>
#include <string>
#include <string_view>

namespace platform::config {

// Decodes the code point at `at` and moves past it; false for a malformed sequence.
bool decode_utf8(std::string_view text, std::size_t& at, char32_t& out);
void append_utf8(std::string& out, char32_t c);
// White space of Unicode, plus the byte order mark that editors leave at the start of files.
bool is_unicode_space(char32_t c);

}  // namespace platform::config
