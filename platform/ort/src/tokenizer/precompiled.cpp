#include "tokenizer/precompiled.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>

#include "tokenizer/utf8.hpp"

namespace platform::ort::tokenizer {

namespace {

// The fields of one double-array unit.
bool has_leaf(std::uint32_t unit) { return ((unit >> 8) & 1) == 1; }
std::uint32_t value_of(std::uint32_t unit) { return unit & ((1u << 31) - 1); }
std::uint32_t label_of(std::uint32_t unit) { return unit & ((1u << 31) | 0xFF); }
std::uint32_t offset_of(std::uint32_t unit) { return (unit >> 10) << ((unit & (1u << 9)) >> 6); }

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
    // A byte opens a key when the root has a child for it (the walk in longest_match's first step).
    const std::uint32_t root = offset_of(map.units_[0]);
    for (std::uint32_t byte = 0; byte < 256; ++byte) {
        const std::uint32_t node = root ^ byte;
        map.opens_key_[byte] = node < map.units_.size() && label_of(map.units_[node]) == byte;
    }
    map.ascii_opens_none_ = std::none_of(map.opens_key_.begin(), map.opens_key_.begin() + 0x80, [](bool b) { return b; });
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

std::size_t PrecompiledMap::plain_prefix(std::string_view text) const {
    std::size_t plain = ascii_opens_none_ ? utf8::ascii_prefix(text) : 0;
    while (plain < text.size()) {
        auto c = static_cast<unsigned char>(text[plain]);
        if (c >= 0x80 || opens_key_[c]) break;
        ++plain;
    }
    return plain;
}

bool PrecompiledMap::normalize(std::string_view text, std::string& out) const {
    // Text that only holds characters no key starts with stays as it is.
    std::string_view rest = text;
    while (!rest.empty()) {
        rest.remove_prefix(plain_prefix(rest));
        if (rest.empty()) return false;
        if (opens_key_[static_cast<unsigned char>(rest[0])]) break;
        const std::size_t n = utf8::valid_length(rest);
        if (n == 0) break;
        rest.remove_prefix(n);
    }
    out.reserve(out.size() + text.size());
    out.append(text.substr(0, text.size() - rest.size()));
    text = rest;
    while (!text.empty()) {
        if (std::size_t plain = plain_prefix(text)) {
            out.append(text.substr(0, plain));
            text.remove_prefix(plain);
            continue;
        }
        auto [length, replacement] = opens_key_[static_cast<unsigned char>(text[0])]
                                         ? longest_match(text)
                                         : std::pair<std::size_t, std::string_view>{0, {}};
        if (length > 0) {
            out.append(replacement);
            text.remove_prefix(length);
            continue;
        }
        if (std::size_t n = utf8::valid_length(text)) {
            out.append(text.substr(0, n));
            text.remove_prefix(n);
        } else {
            out.append("\xEF\xBF\xBD");
            text.remove_prefix(1);
        }
    }
    return true;
}

}  // namespace platform::ort::tokenizer
