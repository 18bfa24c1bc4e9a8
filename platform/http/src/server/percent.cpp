/*
 * Decodes percent escapes and checks or repairs UTF-8. Both UTF-8 functions step through the bytes
 * with sequence_at, whose sign tells a valid sequence from a broken one and whose size tells how
 * far to move.
 */
#include "percent.hpp"

namespace platform::http::percent {
namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Length of the valid UTF-8 sequence at i, or of the maximal invalid prefix there as a negative.
int sequence_at(std::string_view s, std::size_t i) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char lead = byte(i);
    if (lead < 0x80) return 1;
    int width;
    // Bounds of the second byte only; later ones are always 0x80 to 0xBF. The narrower bounds
    // below refuse overlong forms (E0, F0), surrogates (ED) and values above U+10FFFF (F4).
    unsigned char low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) width = 2;
    else if (lead == 0xE0) width = 3, low = 0xA0;
    else if (lead == 0xED) width = 3, high = 0x9F;
    else if (lead >= 0xE1 && lead <= 0xEF) width = 3;
    else if (lead == 0xF0) width = 4, low = 0x90;
    else if (lead >= 0xF1 && lead <= 0xF3) width = 4;
    else if (lead == 0xF4) width = 4, high = 0x8F;
    else return -1;
    for (int k = 1; k < width; ++k) {
        // Text that ends too early: E2 82 alone gives -2, so both bytes count as one broken
        // sequence.
        if (i + k >= s.size()) return -k;
        unsigned char next = byte(i + k);
        if (next < (k == 1 ? low : 0x80) || next > (k == 1 ? high : 0xBF)) return -k;
    }
    return width;
}

}  // namespace

std::string decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Both digits must be present: "%41" gives "A", while "%4" and "%zz" pass through
        // unchanged. Output is not decoded again, so "%2541" gives "%41".
        if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

std::string to_utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        int length = sequence_at(bytes, i);
        if (length > 0) {
            out.append(bytes.substr(i, length));
            i += length;
        } else {
            out.append("\xEF\xBF\xBD");
            // The length is at least 1 in size, so the loop always advances.
            i += -length;
        }
    }
    return out;
}

bool is_utf8(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        int length = sequence_at(bytes, i);
        if (length < 0) return false;
        i += length;
    }
    return true;
}

}  // namespace platform::http::percent
