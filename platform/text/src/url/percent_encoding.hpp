#pragma once
// Percent-encoding of UTF-8 bytes by the standard's encode sets, and percent-decoding.

#include <string>
#include <string_view>

namespace platform::text::detail {

// Each set holds the one before it, except that special_query and path both extend query.
enum class EncodeSet { c0_control, fragment, query, special_query, path, userinfo };

// Bytes of non-ASCII code points are always in the set, so encoding bytes one by one is the
// same as UTF-8 percent-encoding code points.
void append_percent_encoded(std::string& out, std::string_view bytes, EncodeSet set);
void append_percent_encoded(std::string& out, char byte, EncodeSet set);

// "%XY" with two hex digits becomes the byte; any other "%" stays as it is.
std::string percent_decode(std::string_view text);

}  // namespace platform::text::detail
