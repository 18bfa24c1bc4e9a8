/*
 * Validates UTF-8 by skipping ASCII in blocks and decoding the rest, and appends code points that
 * need two to four bytes.
 */
#include "platform/text/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace platform::text::utf8 {

bool is_valid(std::string_view text) noexcept {
    for (std::size_t at = 0; at < text.size();) {
        // Eight ASCII bytes at a time: most texts are mostly ASCII.
        while (text.size() - at >= 8) {
            std::uint64_t chunk;
            std::memcpy(&chunk, text.data() + at, 8);
            // The mask tests the top bit of all eight bytes at once, so byte order does not
            // matter. A set bit hands over to decode for one step before blocks are tried again.
            if (chunk & 0x8080808080808080ull) break;
            at += 8;
        }
        // The block loop may stop exactly at the end, where nothing is left to decode.
        if (at < text.size() && !decode(text, at)) return false;
    }
    return true;
}

// c has to be 0x80 or above, or it would come out as an overlong two-byte form. U+00E9 gives 0xC3
// 0xA9: 0xE9 >> 6 is 3 and the low six bits are 0x29.
void append_multibyte(std::string& out, char32_t c) {
    if (c < 0x800) {
        const char bytes[] = {static_cast<char>(0xC0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F))};
        out.append(bytes, 2);
    } else if (c < 0x10000) {
        const char bytes[] = {static_cast<char>(0xE0 | (c >> 12)), static_cast<char>(0x80 | ((c >> 6) & 0x3F)),
                              static_cast<char>(0x80 | (c & 0x3F))};
        out.append(bytes, 3);
    } else {
        const char bytes[] = {static_cast<char>(0xF0 | (c >> 18)), static_cast<char>(0x80 | ((c >> 12) & 0x3F)),
                              static_cast<char>(0x80 | ((c >> 6) & 0x3F)), static_cast<char>(0x80 | (c & 0x3F))};
        out.append(bytes, 4);
    }
}

}  // namespace platform::text::utf8
