#pragma once
// The Unigram model: each word becomes the sequence of vocabulary pieces with the highest total
// score (Viterbi). A character no piece covers becomes the unknown piece, scored below every
// piece; unknown characters next to each other make one unknown piece.

#include <nlohmann/json_fwd.hpp>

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
    std::optional<std::int64_t> id_of(std::string_view piece) const;
    std::int64_t unk_id() const { return unk_id_; }

private:
    struct Entry {
        std::int64_t id;
        double score;
    };
    std::vector<std::string> pieces_;
    std::unordered_map<std::string_view, Entry> entries_;  // views into pieces_
    std::size_t longest_piece_ = 0;
    std::int64_t unk_id_ = 0;
    double unk_score_ = 0;
};

}  // namespace platform::ort::tokenizer
