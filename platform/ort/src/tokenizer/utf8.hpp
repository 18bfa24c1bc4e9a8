#pragma once
// UTF-8 character lengths, for the steps that walk text a character at a time.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace platform::ort::tokenizer::utf8 {

// The length its lead byte gives a character (1 for a byte that leads none).
inline std::size_t lead_length(unsigned char lead) {
    if (lead < 0x80) return 1;
    if ((lead >> 5) == 0x6) return 2;
    if ((lead >> 4) == 0xE) return 3;
    if ((lead >> 3) == 0x1E) return 4;
    return 1;
}

// The byte length of the valid UTF-8 character at the start of text, or 0.
inline std::size_t valid_length(std::string_view text) {
    auto b = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    auto cont = [&](std::size_t i) { return i < text.size() && (b(i) & 0xC0) == 0x80; };
    unsigned char lead = b(0);
    if (lead < 0x80) return 1;
    if (lead >= 0xC2 && lead <= 0xDF) return cont(1) ? 2 : 0;
    if (lead >= 0xE0 && lead <= 0xEF) {
        if (!cont(1) || !cont(2)) return 0;
        if (lead == 0xE0 && b(1) < 0xA0) return 0;
        if (lead == 0xED && b(1) > 0x9F) return 0;
        return 3;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        if (!cont(1) || !cont(2) || !cont(3)) return 0;
        if (lead == 0xF0 && b(1) < 0x90) return 0;
        if (lead == 0xF4 && b(1) > 0x8F) return 0;
        return 4;
    }
    return 0;
}

// How many bytes open the text before its first byte of 0x80 or above, read eight at a time.
inline std::size_t ascii_prefix(std::string_view text) {
    std::size_t at = 0;
    for (; at + 8 <= text.size(); at += 8) {
        std::uint64_t chunk;
        std::memcpy(&chunk, text.data() + at, 8);
        if (chunk & 0x8080808080808080ull) break;
    }
    while (at < text.size() && static_cast<unsigned char>(text[at]) < 0x80) ++at;
    return at;
}

inline bool is_valid(std::string_view text) {
    while (!text.empty()) {
        text.remove_prefix(ascii_prefix(text));
        if (text.empty()) break;
        if (static_cast<unsigned char>(text[0]) < 0x80) {
            text.remove_prefix(1);
            continue;
        }
        const std::size_t n = valid_length(text);
        if (n == 0) return false;
        text.remove_prefix(n);
    }
    return true;
}

// Whether the code point has Unicode's White_Space property.
inline bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The code point of the valid character of n bytes at the start of text.
inline char32_t decode(std::string_view text, std::size_t n) {
    auto b = [&](std::size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(text[i])); };
    if (n == 1) return b(0);
    if (n == 2) return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    if (n == 3) return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
}

// The byte length of the white-space character that opens the text, or 0.
inline std::size_t white_space_at_start(std::string_view text) {
    if (text.empty()) return 0;
    const std::size_t n = valid_length(text);
    return n && is_white_space(decode(text, n)) ? n : 0;
}

// The byte length of the white-space character that ends the text, or 0.
inline std::size_t white_space_at_end(std::string_view text) {
    for (std::size_t n = 1; n <= 3 && n <= text.size(); ++n) {
        auto c = static_cast<unsigned char>(text[text.size() - n]);
        if ((c & 0xC0) == 0x80) continue;  // a continuation byte: the character starts further back
        return valid_length(text.substr(text.size() - n)) == n && is_white_space(decode(text.substr(text.size() - n), n)) ? n : 0;
    }
    return 0;
}

}  // namespace platform::ort::tokenizer::utf8
