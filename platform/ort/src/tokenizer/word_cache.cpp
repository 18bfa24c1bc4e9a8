#include "tokenizer/word_cache.hpp"

#include <algorithm>
#include <bit>

namespace platform::ort::tokenizer {

WordCache::WordCache(std::size_t max_words)
    : max_words_(std::max<std::size_t>(1, max_words)), slots_(std::bit_ceil(max_words_ * 2)) {}

void WordCache::insert(std::uint8_t tag, std::string_view word, std::span<const std::int64_t> ids) {
    if (std::ranges::any_of(ids, [](std::int64_t id) { return id < 0 || id > UINT32_MAX; })) return;
    // Offsets are 32-bit: a cache that would pass them starts again too.
    if (words_ >= max_words_ || keys_.size() + word.size() > UINT32_MAX || ids_.size() + ids.size() > UINT32_MAX)
        clear();
    const Key key = key_of(tag, word, word.data() + word.size());
    const std::size_t mask = slots_.size() - 1;
    std::size_t at = key.hash & mask;
    while (slots_[at].key.hash != 0) at = (at + 1) & mask;
    Slot& slot = slots_[at];
    slot = {key, static_cast<std::uint32_t>(keys_.size()), static_cast<std::uint32_t>(ids.size()), {}};
    std::uint32_t* to = slot.ids;
    if (ids.size() > kInline) {
        slot.ids[0] = static_cast<std::uint32_t>(ids_.size());
        ids_.resize(ids_.size() + ids.size());
        to = ids_.data() + slot.ids[0];
    }
    std::ranges::transform(ids, to, [](std::int64_t id) { return static_cast<std::uint32_t>(id); });
    if (word.size() > 16) keys_.append(word);
    ++words_;
}

void WordCache::clear() {
    std::ranges::fill(slots_, Slot{});
    keys_.clear();
    ids_.clear();
    words_ = 0;
}

}  // namespace platform::ort::tokenizer
