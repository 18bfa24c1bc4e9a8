/*
 * Reads a precompiled character map into a trie and a pool, and rewrites text with it. The base64
 * reader passes its decoded bytes on to the byte reader, which also works out which bytes open a
 * key. Normalising first scans for anything that could change and returns early when it finds
 * nothing; otherwise it repairs invalid bytes, cuts the text into clusters and looks up those that
 * may hold a key. ASCII text without a carriage return skips ICU, and text is cut by character
 * when ICU gives no iterator. Lookups leave the map unchanged, and the ICU iterator is kept per
 * thread.
 */
#include "tokenizer/precompiled.hpp"

#include <openssl/evp.h>
#include <unicode/brkiter.h>
#include <unicode/utext.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "tokenizer/utf8.hpp"

namespace platform::ort::tokenizer {

namespace {

// The fields of one double-array unit.
bool has_leaf(std::uint32_t unit) { return ((unit >> 8) & 1) == 1; }
std::uint32_t value_of(std::uint32_t unit) { return unit & ((1u << 31) - 1); }
// Bit 31 is kept with the low byte, so a unit that has it set equals no byte and fails the label
// test in walk.
std::uint32_t label_of(std::uint32_t unit) { return unit & ((1u << 31) | 0xFF); }
// Bit 9 shifts the offset by 8 more bits: 0x400 gives 1, and 0x600 gives 1 << 8 = 256.
std::uint32_t offset_of(std::uint32_t unit) { return (unit >> 10) << ((unit & (1u << 9)) >> 6); }

// Walks the trie along `text` and calls `key_end(length, value)` at the end of each key met,
// shortest first, until it returns true.
template <class KeyEnd>
void walk(const std::vector<std::uint32_t>& units, std::string_view text, KeyEnd key_end) {
    // Needs at least one unit, which from_bytes ensures by refusing an empty trie.
    std::uint32_t node = offset_of(units[0]);
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        node ^= c;
        // Offsets come from the map's own data, so a node is checked against the array before it
        // is read.
        if (node >= units.size()) return;
        std::uint32_t unit = units[node];
        if (label_of(unit) != c) return;
        // From here node is the base of the children: the value, if there is one, sits at the base
        // itself, and the next byte is XORed into it.
        node ^= offset_of(unit);
        if (node >= units.size()) return;
        if (has_leaf(unit) && key_end(i + 1, value_of(units[node]))) return;
    }
}

// The text with each invalid UTF-8 byte as U+FFFD.
std::string valid_text(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 8);
    while (!text.empty()) {
        if (std::size_t n = utf8::valid_length(text)) {
            out.append(text.substr(0, n));
            text.remove_prefix(n);
        } else {
            out.append("\xEF\xBF\xBD");
            text.remove_prefix(1);
        }
    }
    return out;
}

// The grapheme clusters' iterator of this thread, made once: making one reads ICU's rules.
icu::BreakIterator* clusters_of(UText* text) {
    // An iterator holds its text and position, so threads cannot share one. If making it fails, it
    // stays null for this thread and normalize goes by characters.
    thread_local std::unique_ptr<icu::BreakIterator> iterator = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::BreakIterator> made(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        return U_SUCCESS(status) ? std::move(made) : nullptr;
    }();
    if (!iterator) return nullptr;
    UErrorCode status = U_ZERO_ERROR;
    iterator->setText(text, status);
    return U_SUCCESS(status) ? iterator.get() : nullptr;
}

}  // namespace

Result<PrecompiledMap> PrecompiledMap::from_base64(std::string_view text) {
    std::string decoded(text.size() / 4 * 3 + 3, '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(decoded.data()),
                            reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (n < 0 || text.size() % 4 != 0) return std::unexpected(Error{"precompiled_charsmap is not valid base64"});
    // EVP_DecodeBlock counts the padding as data.
    std::size_t padding = 0;
    // Four characters that end in two '=' give n = 3 and padding = 2, which leaves 1 byte.
    for (std::size_t i = text.size(); i > 0 && text[i - 1] == '=' && padding < 2; --i) ++padding;
    decoded.resize(static_cast<std::size_t>(n) - padding);
    return from_bytes(decoded);
}

Result<PrecompiledMap> PrecompiledMap::from_bytes(std::string_view bytes) {
    if (bytes.size() < 4) return std::unexpected(Error{"precompiled_charsmap is too short"});
    std::uint32_t trie_bytes = 0;
    // Built from the highest byte down, so the result does not depend on the machine's byte order:
    // the bytes 8, 0, 0, 0 give 8, which is two units.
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
    // The string's own terminator ends a last replacement that has no zero of its own.
    map.pool_ = std::string(bytes.substr(4 + trie_bytes));
    // A byte opens a key when the root has a child for it (the first step of every walk).
    const std::uint32_t root = offset_of(map.units_[0]);
    for (std::uint32_t byte = 0; byte < 256; ++byte) {
        const std::uint32_t node = root ^ byte;
        map.opens_key_[byte] = node < map.units_.size() && label_of(map.units_[node]) == byte;
    }
    map.ascii_opens_none_ = std::none_of(map.opens_key_.begin(), map.opens_key_.begin() + 0x80, [](bool b) { return b; });
    return map;
}

std::optional<std::string_view> PrecompiledMap::shortest_match(std::string_view text) const {
    std::optional<std::uint32_t> found;
    walk(units_, text, [&](std::size_t, std::uint32_t value) {
        found = value;
        return true;
    });
    // An empty replacement is still a match and deletes the text; nullopt means no key or an
    // offset outside the pool. The view returned points into pool_ and must not outlive the map.
    if (!found || *found >= pool_.size()) return std::nullopt;
    return std::string_view(pool_.data() + *found);  // zero-terminated in the pool
}

std::optional<std::string_view> PrecompiledMap::exact_match(std::string_view character) const {
    std::optional<std::uint32_t> found;
    walk(units_, character, [&](std::size_t length, std::uint32_t value) {
        // A shorter key returns false, which lets the walk go on to the whole character.
        if (length == character.size()) found = value;
        return length == character.size();
    });
    if (!found || *found >= pool_.size()) return std::nullopt;
    return std::string_view(pool_.data() + *found);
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

void PrecompiledMap::normalize_cluster(std::string_view cluster, std::string& out) const {
    if (cluster.size() < 6 && opens_key_[static_cast<unsigned char>(cluster[0])]) {
        if (auto replacement = shortest_match(cluster)) {
            out.append(*replacement);
            return;
        }
    }
    while (!cluster.empty()) {
        // At least 1, so that the loop moves on whatever lead_length gives.
        const std::size_t n = std::max<std::size_t>(1, utf8::lead_length(static_cast<unsigned char>(cluster[0])));
        auto character = cluster.substr(0, n);
        auto replacement = opens_key_[static_cast<unsigned char>(character[0])] ? exact_match(character) : std::nullopt;
        out.append(replacement ? *replacement : character);
        cluster.remove_prefix(std::min(n, cluster.size()));
    }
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
    // Declared out here because text becomes a view of it for the rest of the call.
    std::string repaired;
    if (!utf8::is_valid(text)) text = repaired = valid_text(text);
    out.reserve(out.size() + text.size());
    // ASCII text without a carriage return is one character a cluster.
    if (utf8::ascii_prefix(text) == text.size() && text.find('\r') == std::string_view::npos) {
        while (!text.empty()) {
            if (std::size_t plain = plain_prefix(text)) {
                out.append(text.substr(0, plain));
                text.remove_prefix(plain);
                continue;
            }
            normalize_cluster(text.substr(0, 1), out);
            text.remove_prefix(1);
        }
        return true;
    }
    UErrorCode status = U_ZERO_ERROR;
    // The UText refers to the bytes of text without copying them, so they must stay in place until
    // the loop over the clusters ends.
    std::unique_ptr<UText, decltype(&utext_close)> utext(
        utext_openUTF8(nullptr, text.data(), static_cast<std::int64_t>(text.size()), &status), &utext_close);
    icu::BreakIterator* clusters = U_SUCCESS(status) ? clusters_of(utext.get()) : nullptr;
    if (!clusters) {
        // Without ICU's rules every character is its own cluster.
        while (!text.empty()) {
            const std::size_t n = utf8::lead_length(static_cast<unsigned char>(text[0]));
            normalize_cluster(text.substr(0, n), out);
            text.remove_prefix(n);
        }
        return true;
    }
    // Positions in a UTF-8 UText are byte offsets, so they index text directly; a cluster starts
    // where the one before it ended.
    for (std::int32_t start = clusters->first(), end = clusters->next(); end != icu::BreakIterator::DONE;
         start = end, end = clusters->next()) {
        auto cluster = text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
        if (cluster.size() == 1 && !opens_key_[static_cast<unsigned char>(cluster[0])]) out.push_back(cluster[0]);
        else normalize_cluster(cluster, out);
    }
    return true;
}

}  // namespace platform::ort::tokenizer
