#pragma once
// The precompiled character map of a SentencePiece model: a double-array trie over UTF-8 byte
// sequences whose values point into a pool of zero-terminated replacements.

#include <array>
#include <cstdint>
#include <optional>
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

    // Appends the text to `out`, a grapheme cluster at a time, as the model's own normaliser
    // does: a cluster shorter than six bytes that some key starts is replaced whole by the
    // shortest such key's replacement (marks after the key go with it); otherwise each character
    // that is a key is replaced. Other characters stay, and an invalid UTF-8 byte becomes U+FFFD.
    // False, with nothing appended, when the text would stay as it is.
    bool normalize(std::string_view text, std::string& out) const;

private:
    // The replacement of the shortest key that starts `text`, if any.
    std::optional<std::string_view> shortest_match(std::string_view text) const;
    // The replacement of the key that is exactly this character, if any.
    std::optional<std::string_view> exact_match(std::string_view character) const;
    // Appends one cluster (valid UTF-8) after the rule above.
    void normalize_cluster(std::string_view cluster, std::string& out) const;

    std::vector<std::uint32_t> units_;
    // Whether some key starts with the byte: runs of ASCII bytes that open none are copied whole.
    std::array<bool, 256> opens_key_{};
    bool ascii_opens_none_ = false;  // then ASCII text is read eight bytes at a time
    // How many bytes open the text that stay as they are.
    std::size_t plain_prefix(std::string_view text) const;
    std::string pool_;
};

}  // namespace platform::ort::tokenizer
