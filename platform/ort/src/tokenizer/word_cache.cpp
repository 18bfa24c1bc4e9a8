#include "tokenizer/word_cache.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

namespace platform::ort::tokenizer {

namespace {

constexpr std::uint64_t kMultiplier = 0x9E3779B97F4A7C15ull;

// Short words are read with a few fixed-size loads (overlapping where the word is not a multiple
// of their size), which cost far less than a call per word.
std::uint64_t load(const char* p, std::size_t n) {
    std::uint64_t v = 0;
    std::memcpy(&v, p, n);
    return v;
}

std::uint64_t tail_of(std::string_view word) {
    const std::size_t n = word.size();
    const char* p = word.data();
    if (n >= 8) return load(p + n - 8, 8);
    if (n >= 4) return load(p, 4) | (load(p + n - 4, 4) << 32);
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v |= static_cast<std::uint64_t>(static_cast<unsigned char>(p[i])) << (8 * i);
    return v;
}

bool same_bytes(const char* a, const char* b, std::size_t n) {
    if (n >= 8) {
        for (std::size_t i = 0; i + 8 <= n; i += 8)
            if (load(a + i, 8) != load(b + i, 8)) return false;
        return load(a + n - 8, 8) == load(b + n - 8, 8);
    }
    return tail_of({a, n}) == tail_of({b, n});
}

}  // namespace

WordCache::WordCache(std::size_t max_words)
    : max_words_(std::max<std::size_t>(1, max_words)), slots_(std::bit_ceil(max_words_ * 2)) {}

std::uint64_t WordCache::hash_of(std::string_view word) {
    std::uint64_t h = (word.size() + 1) * kMultiplier;
    const char* p = word.data();
    for (std::size_t n = word.size(); n > 8; n -= 8, p += 8) {
        h = (h ^ load(p, 8)) * kMultiplier;
        h ^= h >> 29;
    }
    h = (h ^ tail_of(word)) * kMultiplier;
    h ^= h >> 32;
    return h | 1;  // never the empty mark
}

std::optional<std::span<const std::int64_t>> WordCache::find(std::string_view word) const {
    const std::uint64_t hash = hash_of(word);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
        const Slot& slot = slots_[at];
        if (slot.hash == 0) return std::nullopt;
        if (slot.hash == hash && slot.key_length == word.size() &&
            same_bytes(keys_.data() + slot.key_offset, word.data(), word.size()))
            return std::span<const std::int64_t>(ids_.data() + slot.ids_offset, slot.ids_count);
    }
}

void WordCache::insert(std::string_view word, std::span<const std::int64_t> ids) {
    // Offsets are 32-bit: a cache that would pass them starts again too.
    if (words_ >= max_words_ || keys_.size() + word.size() > UINT32_MAX || ids_.size() + ids.size() > UINT32_MAX)
        clear();
    const std::uint64_t hash = hash_of(word);
    const std::size_t mask = slots_.size() - 1;
    std::size_t at = hash & mask;
    while (slots_[at].hash != 0) at = (at + 1) & mask;
    slots_[at] = {hash, static_cast<std::uint32_t>(keys_.size()), static_cast<std::uint32_t>(word.size()),
                  static_cast<std::uint32_t>(ids_.size()), static_cast<std::uint32_t>(ids.size())};
    keys_.append(word);
    ids_.insert(ids_.end(), ids.begin(), ids.end());
    ++words_;
}

void WordCache::clear() {
    std::ranges::fill(slots_, Slot{});
    keys_.clear();
    ids_.clear();
    words_ = 0;
}

}  // namespace platform::ort::tokenizer
