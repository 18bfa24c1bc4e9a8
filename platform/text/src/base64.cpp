/*
 * Packs three bytes, or four six-bit characters, into a 24-bit number and cuts it up again at the
 * other width. Both directions share one alphabet, which the decoder reads through a reverse table
 * built at compile time. A refused decode hands back a message and no partial bytes.
 */
#include "platform/text/base64.hpp"

#include <array>
#include <cstdint>

namespace platform::text {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Marks bytes outside the alphabet with -1, since 0 is the value of "A". "=" is among them, so
// padding must be handled before a lookup.
constexpr std::array<std::int8_t, 256> decoding_table() {
    std::array<std::int8_t, 256> table{};
    table.fill(-1);
    for (std::size_t i = 0; i < kAlphabet.size(); ++i) table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
    return table;
}
constexpr auto kDecoding = decoding_table();

}  // namespace

std::string base64_encode(std::string_view bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        std::uint32_t n = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                          static_cast<unsigned char>(bytes[i + 2]);
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
        out += kAlphabet[(n >> 6) & 63];
        out += kAlphabet[n & 63];
    }
    std::size_t rest = bytes.size() - i;
    // One byte fills 8 of the 12 bits that two characters carry, and the other bits are zero: "M"
    // (0x4D) gives 19 and 16, so "TQ==".
    if (rest == 1) {
        std::uint32_t n = static_cast<unsigned char>(bytes[i]) << 16;
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
        out += "==";
    } else if (rest == 2) {
        std::uint32_t n = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
        out += kAlphabet[(n >> 6) & 63];
        out += '=';
    }
    return out;
}

std::expected<std::string, std::string> base64_decode(std::string_view text) {
    if (text.size() % 4 != 0) return std::unexpected("Invalid base64 length " + std::to_string(text.size()));
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        bool last = i + 4 == text.size();
        std::uint32_t n = 0;
        int padding = 0;
        for (std::size_t j = 0; j < 4; ++j) {
            char c = text[i + j];
            // A third "=" counts as padding when the fourth character is "=" too; elsewhere "="
            // reaches the table and is refused.
            if (c == '=' && last && j >= 2 && (j == 3 || text[i + 3] == '=')) {
                ++padding;
                // Zeros keep the bytes where a full group has them: "TQ==" gives 0x4D0000, of
                // which the top byte is written.
                n <<= 6;
                continue;
            }
            if (padding > 0) return std::unexpected("Invalid padding at offset " + std::to_string(i + j));
            auto value = kDecoding[static_cast<unsigned char>(c)];
            if (value < 0) return std::unexpected("Invalid base64 character at offset " + std::to_string(i + j));
            n = (n << 6) | static_cast<std::uint32_t>(value);
        }
        out += static_cast<char>((n >> 16) & 0xFF);
        if (padding < 2) out += static_cast<char>((n >> 8) & 0xFF);
        if (padding < 1) out += static_cast<char>(n & 0xFF);
    }
    return out;
}

}  // namespace platform::text
