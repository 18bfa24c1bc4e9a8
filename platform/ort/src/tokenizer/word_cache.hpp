#pragma once
// The ids of words already split by the model, so that a word seen before costs one lookup. Text
// repeats its words, so most words of a batch are found. Bounded: full, it starts again empty.
// Not thread-safe: its owner lends it to one call at a time.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform::ort::tokenizer {

class WordCache {
public:
    explicit WordCache(std::size_t max_words = 8192);

    // The word's ids, valid until the next insert.
    std::optional<std::span<const std::int64_t>> find(std::string_view word) const;
    void insert(std::string_view word, std::span<const std::int64_t> ids);

private:
    struct Slot {
        std::uint64_t hash = 0;  // 0: empty
        std::uint32_t key_offset = 0, key_length = 0;
        std::uint32_t ids_offset = 0, ids_count = 0;
    };
    static std::uint64_t hash_of(std::string_view word);
    void clear();

    std::size_t max_words_;
    std::size_t words_ = 0;
    std::vector<Slot> slots_;
    std::string keys_;
    std::vector<std::int64_t> ids_;
};

}  // namespace platform::ort::tokenizer
