#pragma once
// The tokenizer of a reranking model, read from its tokenizer.json: added tokens, the normaliser
// (precompiled character map, pattern replacements, strip, lower case), the Metaspace
// pre-tokeniser, the Unigram model, the pair template, truncation and padding.
// A Tokenizer is immutable once built and may be used from many threads at once. It remembers the
// ids of words it has split, for one call at a time; calls on other threads meanwhile split theirs.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ort/runtime.hpp"

namespace platform::ort {

struct Encoding {
    std::vector<std::int64_t> ids;
    std::vector<std::int64_t> type_ids;
};

// Encodings padded to one length, row after row, ready to be a [rows, columns] tensor.
struct EncodedBatch {
    std::size_t rows = 0;
    std::size_t columns = 0;
    std::vector<std::int64_t> ids;
    std::vector<std::int64_t> type_ids;
    std::vector<std::int64_t> attention_mask;
};

class Tokenizer {
public:
    static Result<Tokenizer> from_json(std::string_view json);
    static Result<Tokenizer> from_file(const std::string& path);

    Tokenizer(Tokenizer&&) noexcept;
    Tokenizer& operator=(Tokenizer&&) noexcept;
    ~Tokenizer();

    // Truncates every encoding to this many ids, special tokens included.
    void set_max_length(std::size_t max_length);
    // The least maximum length at which a pair keeps a token of each text beside the special
    // tokens its template adds; below it every pair fails to truncate.
    std::size_t smallest_pair_length() const;

    // The model's pieces of a text, before the template adds its special tokens.
    Result<std::vector<std::string>> pieces(std::string_view text) const;
    Result<Encoding> encode(std::string_view text) const;
    Result<Encoding> encode_pair(std::string_view first, std::string_view second) const;
    // Each (query, document) pair, truncated, then padded as the tokenizer's padding says.
    Result<EncodedBatch> encode_pairs(std::string_view query, std::span<const std::string> documents) const;
    // The same into `batch`, whose buffers a caller keeps across calls.
    Result<void> encode_pairs(std::string_view query, std::span<const std::string> documents, EncodedBatch& batch) const;

    std::optional<std::int64_t> token_to_id(std::string_view token) const;

private:
    struct Parts;
    explicit Tokenizer(std::unique_ptr<Parts> parts);
    std::unique_ptr<Parts> parts_;
};

}  // namespace platform::ort
