/*
 * Classifies white space by code point and lowercases UTF-8 text through ICU's UTF-16 strings.
 */
#include "platform/config/text.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "unicode_space.hpp"

namespace platform::config {

bool is_unicode_space(char32_t c) {
    switch (c) {
        case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
        case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000: case 0xFEFF:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

std::string unicode_lowercase(std::string_view text) {
    auto unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    std::string out;
    // The root locale keeps the result the same on every machine; under a Turkish locale "I" would
    // become a dotless i.
    unicode.toLower(icu::Locale::getRoot()).toUTF8String(out);
    return out;
}

}  // namespace platform::config
