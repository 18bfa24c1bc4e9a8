#pragma once
// The precompiled character map of a SentencePiece model: a double-array trie over UTF-8 byte
// sequences whose values point into a pool of zero-terminated replacements.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ort/runtime.hpp"

namespace platform::ort::tokenizer {

class PrecompiledMap {
public:
    // From the decoded bytes: a little-endian 32-bit trie size in bytes, the trie, the pool.
    static Result<PrecompiledMap> from_bytes(std::string_view bytes);
    static Result<PrecompiledMap> from_base64(std::string_view text);

    // At each position the longest key that matches is replaced; other characters stay, and an
    // invalid UTF-8 byte becomes U+FFFD.
    std::string normalize(std::string_view text) const;

private:
    // The length and replacement of the longest key that starts `text`; length 0 for none.
    std::pair<std::size_t, std::string_view> longest_match(std::string_view text) const;

    std::vector<std::uint32_t> units_;
    std::string pool_;
};

}  // namespace platform::ort::tokenizer
