#pragma once
// UTF-8 read and written one Unicode scalar value at a time: the one decoder and encoder of the
// system. Well-formed means no overlong form, no surrogate, nothing past U+10FFFF and no
// sequence cut short; an ill-formed byte reads as U+FFFD on its own.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace platform::text::utf8 {

inline constexpr char32_t kReplacementCharacter = U'\uFFFD';

constexpr bool is_scalar_value(char32_t c) noexcept { return c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF); }

// The scalar value that starts at `at`, moving `at` past it; none when the bytes there are no
// well-formed sequence (`at` stays). Requires at < text.size().
constexpr std::optional<char32_t> decode(std::string_view text, std::size_t& at) noexcept {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    if (lead < 0x80) {
        ++at;
        return lead;
    }
    std::size_t length = 0;
    char32_t c = 0;
    char32_t min = 0;
    if ((lead & 0xE0) == 0xC0) {
        length = 2, c = lead & 0x1F, min = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, c = lead & 0x0F, min = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, c = lead & 0x07, min = 0x10000;
    } else {
        return std::nullopt;
    }
    if (text.size() - at < length) return std::nullopt;
    for (std::size_t i = 1; i < length; ++i) {
        const unsigned char next = byte(at + i);
        if ((next & 0xC0) != 0x80) return std::nullopt;
        c = (c << 6) | (next & 0x3F);
    }
    if (c < min || !is_scalar_value(c)) return std::nullopt;
    at += length;
    return c;
}

// The same with an ill-formed byte read as U+FFFD and `at` moved by that one byte.
constexpr char32_t decode_or_replacement(std::string_view text, std::size_t& at) noexcept {
    if (auto c = decode(text, at)) return *c;
    ++at;
    return kReplacementCharacter;
}

// Whether the whole text is well-formed.
bool is_valid(std::string_view text) noexcept;

void append_multibyte(std::string& out, char32_t c);

// Appends the encoding of `c`, which must be a scalar value. ASCII, by far the most common, stays
// inline.
inline void append(std::string& out, char32_t c) {
    if (c < 0x80) [[likely]] {
        out.push_back(static_cast<char>(c));
    } else {
        append_multibyte(out, c);
    }
}

}  // namespace platform::text::utf8
