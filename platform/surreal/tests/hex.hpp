/*
 * Spaces are skipped when reading, so expected bytes can be written in groups, and either letter
 * case is accepted; writing gives lowercase digits without separators.
 */
#pragma once
// Hex text to bytes and back, for tests that pin exact encodings.

#include <string>
#include <string_view>

namespace platform::surreal::testing {

inline std::string from_hex(std::string_view hex) {
    std::string out;
    // Takes hex digits only; setting bit 0x20 folds 'F' to 'f', which gives 15.
    auto nibble = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
    std::string digits;
    for (char c : hex) {
        if (c != ' ') digits += c;
    }
    // A last digit without a partner is dropped.
    for (std::size_t i = 0; i + 1 < digits.size(); i += 2) {
        out += static_cast<char>(nibble(digits[i]) << 4 | nibble(digits[i + 1]));
    }
    return out;
}

inline std::string to_hex(std::string_view bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
    return out;
}

}  // namespace platform::surreal::testing
