/*
 * Fills the cache and turns its generations over. A word arrives from the caller or from a hit in
 * the previous generation, and both ways end in the same insert, which swaps the tables once the
 * current one is full. Find reads what is laid down here, so the probing and the layout of keys
 * and ids must match it.
 */
#include "tokenizer/word_cache.hpp"

#include <algorithm>
#include <bit>

namespace platform::ort::tokenizer {

// At least two slots a word keep a table at most half full, so a probe always meets an empty tag;
// the power of two lets a mask wrap it. 8192 words give 16384 slots.
WordCache::WordCache(std::size_t max_words)
    : max_words_(std::max<std::size_t>(1, max_words)),
      current_(std::bit_ceil(max_words_ * 2)),
      previous_(std::bit_ceil(max_words_ * 2)) {}

void WordCache::insert(std::uint8_t tag, std::string_view word, std::span<const std::int64_t> ids) {
    if (std::ranges::any_of(ids, [](std::int64_t id) { return id < 0 || id > UINT32_MAX; })) return;
    insert(key_of(tag, word, word.data() + word.size()), word, ids);
}

bool WordCache::from_previous(const Key& key, std::string_view word, IdWriter& out) {
    const Slot* slot = previous_.find(key, word);
    if (!slot) return false;
    const std::size_t start = out.size();
    previous_.write_ids(*slot, out);
    // The ids are taken from the output, since this insert may clear the table that slot points
    // into.
    insert(key, word, out.since(start));
    return true;
}

void WordCache::insert(const Key& key, std::string_view word, std::span<const std::int64_t> ids) {
    if (!current_.has_room(max_words_, word, ids.size())) {
        std::swap(current_, previous_);
        current_.clear();
    }
    current_.insert(key, word, ids);
}

bool WordCache::Table::has_room(std::size_t max_words, std::string_view word, std::size_t id_count) const {
    // Offsets are 32-bit: a table that would pass them is full too.
    return words < max_words && keys.size() + word.size() <= UINT32_MAX && ids.size() + id_count <= UINT32_MAX;
}

void WordCache::Table::insert(const Key& key, std::string_view word, std::span<const std::int64_t> word_ids) {
    const std::size_t mask = slots.size() - 1;
    std::size_t at = key.hash & mask;
    while (tags[at] != 0) at = (at + 1) & mask;
    tags[at] = tag_of(key.hash);
    Slot& slot = slots[at];
    slot = {key, static_cast<std::uint32_t>(keys.size()), static_cast<std::uint32_t>(word_ids.size()), {}};
    std::uint32_t* to = slot.ids;
    if (word_ids.size() > kInline) {
        slot.ids[0] = static_cast<std::uint32_t>(ids.size());
        ids.resize(ids.size() + word_ids.size());
        to = ids.data() + slot.ids[0];
    }
    std::ranges::transform(word_ids, to, [](std::int64_t id) { return static_cast<std::uint32_t>(id); });
    // key_offset was set to the size before this append, so it marks the word's first byte.
    if (word.size() > 16) keys.append(word);
    ++words;
}

void WordCache::Table::clear() {
    std::ranges::fill(tags, 0);  // the slots are written again as they are taken
    keys.clear();
    ids.clear();
    words = 0;
}

}  // namespace platform::ort::tokenizer
