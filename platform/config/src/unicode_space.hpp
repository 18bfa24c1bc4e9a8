#pragma once
// The white space the readers skip.

namespace platform::config {

// White space of Unicode, plus the byte order mark that editors leave at the start of files.
bool is_unicode_space(char32_t c);

}  // namespace platform::config
