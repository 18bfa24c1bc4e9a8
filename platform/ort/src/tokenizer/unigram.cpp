#include "tokenizer/unigram.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>

namespace platform::ort::tokenizer {

namespace {

// How far below the lowest piece an unknown character scores.
constexpr double kUnknownPenalty = 10.0;

std::size_t character_length(std::string_view text, std::size_t at) {
    auto lead = static_cast<unsigned char>(text[at]);
    std::size_t n = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 1;
    return std::min(n, text.size() - at);
}

}  // namespace

Result<Unigram> Unigram::from_json(const nlohmann::json& model) {
    Unigram u;
    const auto& vocab = model.at("vocab");
    if (!vocab.is_array() || vocab.empty()) return std::unexpected(Error{"the Unigram vocabulary is empty"});
    if (model.value("byte_fallback", false))
        return std::unexpected(Error{"Unigram byte_fallback is not supported"});
    u.pieces_.reserve(vocab.size());
    double min_score = std::numeric_limits<double>::max();
    for (const auto& entry : vocab) {
        u.pieces_.push_back(entry.at(0).get<std::string>());
        min_score = std::min(min_score, entry.at(1).get<double>());
    }
    u.entries_.reserve(vocab.size());
    for (std::size_t i = 0; i < vocab.size(); ++i) {
        std::string_view piece = u.pieces_[i];
        u.entries_.emplace(piece, Entry{static_cast<std::int64_t>(i), vocab[i].at(1).get<double>()});
        u.longest_piece_ = std::max(u.longest_piece_, piece.size());
    }
    const auto& unk = model.at("unk_id");
    if (unk.is_null()) return std::unexpected(Error{"the Unigram model has no unk_id"});
    u.unk_id_ = unk.get<std::int64_t>();
    if (u.unk_id_ < 0 || static_cast<std::size_t>(u.unk_id_) >= vocab.size())
        return std::unexpected(Error{"the Unigram unk_id is outside the vocabulary"});
    u.unk_score_ = min_score - kUnknownPenalty;
    return u;
}

std::optional<std::int64_t> Unigram::id_of(std::string_view piece) const {
    auto found = entries_.find(piece);
    if (found == entries_.end()) return std::nullopt;
    return found->second.id;
}

void Unigram::encode(std::string_view word, std::vector<Piece>& out) const {
    if (word.empty()) return;
    const std::size_t n = word.size();
    constexpr double kUnreached = -std::numeric_limits<double>::infinity();
    struct Best {
        double score = kUnreached;
        std::size_t start = 0;
        std::int64_t id = -1;  // -1: unknown
    };
    std::vector<Best> best(n + 1);
    best[0].score = 0;
    for (std::size_t start = 0; start < n; start = start + character_length(word, start)) {
        if (best[start].score == kUnreached) continue;
        const std::size_t first_char = character_length(word, start);
        bool covers_first_char = false;
        for (std::size_t end = start + first_char; end <= n && end - start <= longest_piece_;
             end += character_length(word, end)) {
            auto found = entries_.find(word.substr(start, end - start));
            if (found != entries_.end()) {
                double score = best[start].score + found->second.score;
                if (score > best[end].score) best[end] = {score, start, found->second.id};
                if (end == start + first_char) covers_first_char = true;
            }
            if (end == n) break;
        }
        if (!covers_first_char) {
            std::size_t end = start + first_char;
            double score = best[start].score + unk_score_;
            if (score > best[end].score) best[end] = {score, start, -1};
        }
    }
    std::vector<Piece> reversed;
    bool last_unknown = false;
    for (std::size_t end = n; end > 0;) {
        const auto& b = best[end];
        auto text = word.substr(b.start, end - b.start);
        bool unknown = b.id < 0;
        if (unknown && last_unknown)
            reversed.back().text.insert(0, text);  // one unknown piece for a run of them
        else
            reversed.push_back({std::string(text), unknown ? unk_id_ : b.id});
        last_unknown = unknown;
        end = b.start;
    }
    out.insert(out.end(), std::make_move_iterator(reversed.rbegin()), std::make_move_iterator(reversed.rend()));
}

}  // namespace platform::ort::tokenizer
