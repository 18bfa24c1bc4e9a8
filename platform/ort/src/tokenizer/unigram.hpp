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

namespace platform::ort::tokenizer {

struct Piece {
    std::string text;
    std::int64_t id;
};

class Unigram {
public:
    static Result<Unigram> from_json(const nlohmann::json& model);

    void encode(std::string_view word, std::vector<Piece>& out) const;
    void encode_ids(std::string_view word, std::vector<std::int64_t>& out) const;
    std::optional<std::int64_t> id_of(std::string_view piece) const;
    std::int64_t unk_id() const { return unk_id_; }

private:
    // A byte trie over the pieces, children of a node side by side and sorted by byte, so one walk
    // from a position finds every piece that starts there.
    struct Node {
        std::uint32_t first_child = 0;
        std::uint32_t child_count = 0;
        std::int32_t piece = -1;
        unsigned char label = 0;
    };
    struct Span {
        std::size_t start, end;
        std::int64_t id;
    };
    // The best pieces of the word, last first.
    void best_spans(std::string_view word, std::vector<Span>& reversed) const;
    void build_trie();
    const Node* child(const Node& node, unsigned char byte) const;

    std::vector<std::string> pieces_;
    std::vector<double> scores_;
    std::unordered_map<std::string_view, std::int64_t> ids_;  // views into pieces_
    std::vector<Node> trie_;
    std::array<std::int32_t, 256> root_children_{};  // the root's child of each byte, or -1
    std::int64_t unk_id_ = 0;
    double unk_score_ = 0;
};

}  // namespace platform::ort::tokenizer
