#include "tokenizer/precompiled.hpp"

#include <openssl/evp.h>

#include <cstring>

namespace platform::ort::tokenizer {

namespace {

// The fields of one double-array unit.
bool has_leaf(std::uint32_t unit) { return ((unit >> 8) & 1) == 1; }
std::uint32_t value_of(std::uint32_t unit) { return unit & ((1u << 31) - 1); }
std::uint32_t label_of(std::uint32_t unit) { return unit & ((1u << 31) | 0xFF); }
std::uint32_t offset_of(std::uint32_t unit) { return (unit >> 10) << ((unit & (1u << 9)) >> 6); }

// The byte length of the valid UTF-8 character at the start of text, or 0.
std::size_t valid_character(std::string_view text) {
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

}  // namespace

Result<PrecompiledMap> PrecompiledMap::from_base64(std::string_view text) {
    std::string decoded(text.size() / 4 * 3 + 3, '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(decoded.data()),
                            reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (n < 0 || text.size() % 4 != 0) return std::unexpected(Error{"precompiled_charsmap is not valid base64"});
    // EVP_DecodeBlock counts the padding as data.
    std::size_t padding = 0;
    for (std::size_t i = text.size(); i > 0 && text[i - 1] == '=' && padding < 2; --i) ++padding;
    decoded.resize(static_cast<std::size_t>(n) - padding);
    return from_bytes(decoded);
}

Result<PrecompiledMap> PrecompiledMap::from_bytes(std::string_view bytes) {
    if (bytes.size() < 4) return std::unexpected(Error{"precompiled_charsmap is too short"});
    std::uint32_t trie_bytes = 0;
    for (int i = 3; i >= 0; --i) trie_bytes = (trie_bytes << 8) | static_cast<unsigned char>(bytes[i]);
    if (trie_bytes % 4 != 0 || trie_bytes > bytes.size() - 4 || trie_bytes == 0)
        return std::unexpected(Error{"precompiled_charsmap has a malformed trie"});
    PrecompiledMap map;
    map.units_.resize(trie_bytes / 4);
    for (std::size_t i = 0; i < map.units_.size(); ++i) {
        std::uint32_t u = 0;
        for (int k = 3; k >= 0; --k) u = (u << 8) | static_cast<unsigned char>(bytes[4 + i * 4 + k]);
        map.units_[i] = u;
    }
    map.pool_ = std::string(bytes.substr(4 + trie_bytes));
    return map;
}

std::pair<std::size_t, std::string_view> PrecompiledMap::longest_match(std::string_view text) const {
    std::size_t best_length = 0;
    std::uint32_t best_value = 0;
    std::uint32_t node = offset_of(units_[0]);
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        node ^= c;
        if (node >= units_.size()) break;
        std::uint32_t unit = units_[node];
        if (label_of(unit) != c) break;
        node ^= offset_of(unit);
        if (node >= units_.size()) break;
        if (has_leaf(unit)) {
            best_length = i + 1;
            best_value = value_of(units_[node]);
        }
    }
    if (best_length == 0 || best_value >= pool_.size()) return {0, {}};
    std::string_view replacement(pool_.data() + best_value);  // zero-terminated in the pool
    return {best_length, replacement};
}

std::string PrecompiledMap::normalize(std::string_view text) const {
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        auto [length, replacement] = longest_match(text);
        if (length > 0) {
            out.append(replacement);
            text.remove_prefix(length);
            continue;
        }
        if (std::size_t n = valid_character(text)) {
            out.append(text.substr(0, n));
            text.remove_prefix(n);
        } else {
            out.append("\xEF\xBF\xBD");
            text.remove_prefix(1);
        }
    }
    return out;
}

}  // namespace platform::ort::tokenizer
