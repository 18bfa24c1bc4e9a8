#pragma once
// The ids of words already split by the model, so that a word seen before costs one lookup. Text
// repeats its words, so most words of a batch are found. Bounded: it keeps two generations of at
// most max_words words each. When the current one is full it becomes the previous one, and the
// previous one is dropped; a word found in the previous generation moves to the current one, so
// the words in use outlive each turnover while those no longer seen go.
// Not thread-safe: its owner lends it to one call at a time.
// A word is known by its bytes and a tag its owner gives, which says what they follow (for the
// tokenizer: nothing, or the word marker); the same tag must always mean the same.

#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tokenizer/id_writer.hpp"

namespace platform::ort::tokenizer {

class WordCache {
public:
    explicit WordCache(std::size_t max_words = 8192);

    // Appends the word's ids to `out` and says whether the word was known. Inline: it runs once a
    // word. The bytes up to `readable_end` (at or past the word's end; null: the word's end) may be
    // read, which lets most words be read with one load.
    [[gnu::always_inline]] bool find(std::uint8_t tag, std::string_view word, IdWriter& out,
                                     const char* readable_end = nullptr) {
        const Key key = key_of(tag, word, readable_end ? readable_end : word.data() + word.size());
        // A word the previous generation may hold has its slot there fetched while the current
        // one is searched.
        previous_.prefetch(key);
        if (const Slot* slot = current_.find(key, word)) {
            current_.write_ids(*slot, out);
            return true;
        }
        return previous_.words != 0 && from_previous(key, word, out);
    }
    // Keeps the word's ids; ids that do not fit 32 bits (no model has that many pieces) are not kept.
    void insert(std::uint8_t tag, std::string_view word, std::span<const std::int64_t> ids);

private:
    // A word's first and last bytes, at most eight of each, which with its length and tag tell
    // words of up to 16 bytes apart; longer ones are told apart by their bytes between as well.
    struct Key {
        std::uint64_t hash = 0;
        std::uint64_t head = 0, tail = 0;
        std::uint64_t length_and_tag = 0;
        // Without a branch a field: keys that share a hash are almost always the same.
        bool operator==(const Key& o) const {
            return ((hash ^ o.hash) | (head ^ o.head) | (tail ^ o.tail) | (length_and_tag ^ o.length_and_tag)) == 0;
        }
    };
    // One cache line: the key, then the ids when they are few, else where they start in the
    // table's ids.
    static constexpr std::size_t kInline = 6;
    struct alignas(64) Slot {
        Key key;
        std::uint32_t key_offset = 0;  // the bytes of a word longer than 16, in the table's keys
        std::uint32_t ids_count = 0;
        std::uint32_t ids[kInline] = {};
    };
    static_assert(sizeof(Slot) == 64);
    static constexpr std::uint64_t kMultiplier = 0x9E3779B97F4A7C15ull;

    // Words are read with a few fixed-size loads, overlapping where a word is not a multiple of
    // their size: far cheaper than a call per word.
    static std::uint64_t load(const char* p, std::size_t n) {
        std::uint64_t v = 0;
        std::memcpy(&v, p, n);
        return v;
    }
    // The first eight bytes of a word, or all of a shorter one with zeros after them. With eight
    // bytes readable, one load and a mask: no branch on the word's length, which varies too much
    // to be foretold.
    [[gnu::always_inline]] static std::uint64_t head_of(const char* p, std::size_t n, const char* readable_end) {
        if (readable_end - p >= 8) {
            const std::uint64_t keep = n >= 8 ? ~0ull : (1ull << (8 * n)) - 1;
            return load(p, 8) & keep;
        }
        return load(p, n < 8 ? n : 8);
    }
    [[gnu::always_inline]] static Key key_of(std::uint8_t tag, std::string_view word, const char* readable_end) {
        const char* p = word.data();
        const std::size_t n = word.size();
        Key key;
        key.head = head_of(p, n, readable_end);
        key.tail = n > 8 ? load(p + n - 8, 8) : 0;
        key.length_and_tag = (static_cast<std::uint64_t>(n) << 8) | tag;
        std::uint64_t h = (key.head ^ ((n * 256 + tag) * kMultiplier)) * kMultiplier;
        for (std::size_t i = 8; i + 8 < n; i += 8) h = (h ^ load(p + i, 8)) * kMultiplier;
        h = (h ^ (h >> 29) ^ key.tail) * kMultiplier;
        h ^= h >> 32;
        key.hash = h | 1;
        return key;
    }
    // Whether the bytes between the first and last eight of a word longer than 16 are the same.
    static bool same_middle(const char* kept, std::string_view word) {
        return std::memcmp(kept + 8, word.data() + 8, word.size() - 16) == 0;
    }

    // A table's slots, each with a byte of its key's hash beside it in `tags` (0: empty), so that
    // most slots of other words are passed, and most misses end, without reading the slots.
    struct Table {
        std::vector<Slot> slots;
        std::vector<std::uint8_t> tags;
        std::string keys;                // the bytes of words longer than 16
        std::vector<std::uint32_t> ids;  // the ids of words with more than kInline
        std::size_t words = 0;

        explicit Table(std::size_t slot_count) : slots(slot_count), tags(slot_count) {}
        static std::uint8_t tag_of(std::uint64_t hash) { return static_cast<std::uint8_t>((hash >> 57) + 1); }
        [[gnu::always_inline]] const Slot* find(const Key& key, std::string_view word) const {
            const std::size_t mask = slots.size() - 1;
            const std::uint8_t tag = tag_of(key.hash);
            for (std::size_t at = key.hash & mask;; at = (at + 1) & mask) {
                const std::uint8_t t = tags[at];
                if (t == 0) return nullptr;
                if (t != tag) continue;
                const Slot& slot = slots[at];
                if (slot.key == key && (word.size() <= 16 || same_middle(keys.data() + slot.key_offset, word)))
                    return &slot;
            }
        }
        [[gnu::always_inline]] void prefetch(const Key& key) const {
            const std::size_t at = key.hash & (slots.size() - 1);
            if (tags[at] == tag_of(key.hash)) __builtin_prefetch(&slots[at]);
        }
        // Most words' ids are in the slot itself: a hit reads one cache line.
        [[gnu::always_inline]] void write_ids(const Slot& slot, IdWriter& out) const {
            out.append(slot.ids_count <= kInline ? slot.ids : ids.data() + slot.ids[0], slot.ids_count);
        }
        bool has_room(std::size_t max_words, std::string_view word, std::size_t id_count) const;
        void insert(const Key& key, std::string_view word, std::span<const std::int64_t> word_ids);
        void clear();
    };

    // Out of line: a word not in the current generation is the rarer case.
    [[gnu::noinline]] bool from_previous(const Key& key, std::string_view word, IdWriter& out);
    void insert(const Key& key, std::string_view word, std::span<const std::int64_t> ids);

    std::size_t max_words_;
    Table current_, previous_;
};

}  // namespace platform::ort::tokenizer
