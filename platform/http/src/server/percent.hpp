#pragma once
// Decoding pieces of URLs and forms.

#include <string>
#include <string_view>

namespace platform::http::percent {

// "%XY" with two hex digits becomes the byte; any other "%" stays as it is.
std::string decode(std::string_view text);

// Bad UTF-8 replaced by U+FFFD, one per maximal invalid subsequence.
std::string to_utf8_lossy(std::string_view bytes);

bool is_utf8(std::string_view bytes);

}  // namespace platform::http::percent
