#pragma once
// The Unigram model: each word becomes the sequence of vocabulary pieces with the highest total
// score (Viterbi). A character no piece covers becomes the unknown piece, scored below every
// piece; unknown characters next to each other make one unknown piece.

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/ort/runtime.hpp"
#include "tokenizer/word_cache.hpp"

namespace platform::ort::tokenizer {

struct Piece {
    std::string text;
    std::int64_t id;
};

class Unigram {
public:
    static Result<Unigram> from_json(const nlohmann::json& model);

    void encode(std::string_view word, std::vector<Piece>& out) const;
    // Appends the ids of the word `mark` + `rest` to `out`, through the cache when one is given;
    // `mark` is empty or always the same; the bytes from `rest` to `readable_end` may be read
    // (see WordCache::find). Inline: a word found in the cache, the usual case, costs no call.
    [[gnu::always_inline]] void encode_ids(std::string_view mark, std::string_view rest, IdWriter& out,
                                           WordCache* cache = nullptr, const char* readable_end = nullptr) const {
        // Longer words are rare and cost more to split than to look up: the cache keeps them out.
        constexpr std::size_t kLongestCached = 64;
        const std::uint8_t tag = mark.empty() ? 0 : 1;
        if (cache && rest.size() <= kLongestCached) {
            if (cache->find(tag, rest, out, readable_end)) return;
        } else {
            cache = nullptr;
        }
        split_ids(mark, rest, out, cache);
    }
    std::optional<std::int64_t> id_of(std::string_view piece) const;
    std::int64_t unk_id() const { return unk_id_; }

private:
    // A byte trie over the pieces, its edges in one open-addressed table keyed by (node, byte), so
    // that each step of a walk is one probe whatever the vocabulary's size.
    static constexpr std::uint32_t kNoNode = 0xFFFFFFFF;
    struct Edge {
        std::uint32_t parent = kNoNode;
        std::uint32_t child = kNoNode;
        unsigned char label = 0;
    };
    struct Span {
        std::size_t start, end;
        std::int64_t id;
    };
    // Appends the ids of the word's best pieces, and keeps them in the cache when one is given.
    void split_ids(std::string_view mark, std::string_view rest, IdWriter& out, WordCache* cache) const;
    // The best pieces of the word, last first.
    void best_spans(std::string_view word, std::vector<Span>& reversed) const;
    void build_trie();
    void add_edge(std::uint32_t parent, unsigned char label, std::uint32_t child);
    std::size_t slot_of(std::uint32_t parent, unsigned char label) const;
    std::uint32_t child(std::uint32_t node, unsigned char byte) const {
        for (std::size_t slot = slot_of(node, byte);; slot = (slot + 1) & edge_mask_) {
            const Edge& e = edges_[slot];
            if (e.parent == node && e.label == byte) return e.child;
            if (e.parent == kNoNode) return kNoNode;
        }
    }

    std::vector<std::string> pieces_;
    std::vector<double> scores_;
    std::unordered_map<std::string_view, std::int64_t> ids_;  // views into pieces_
    // The piece each trie node ends, with its score; the piece is -1 for a node that ends none.
    struct NodeEnd {
        double score = 0;
        std::int32_t piece = -1;
    };
    std::vector<NodeEnd> node_end_;
    std::array<std::uint32_t, 256> root_children_{};  // the first step of every walk, without a probe
    std::vector<Edge> edges_;
    std::size_t edge_mask_ = 0;
    int edge_shift_ = 64;
    std::int64_t unk_id_ = 0;
    double unk_score_ = 0;
};

}  // namespace platform::ort::tokenizer
