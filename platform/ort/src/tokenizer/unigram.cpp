/*
 * Loads a scored vocabulary, builds a byte trie over it and cuts words into their best-scoring
 * pieces. The loader fills the pieces, scores and ids before it builds the trie, which reads all
 * three. One forward pass over a word records the best way to reach its byte positions, and a pass
 * back from the end collects the spans, last first. Both encoders turn that list round; one gives
 * texts with ids, the other gives ids alone and can store them in the word cache.
 */
#include "tokenizer/unigram.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <deque>
#include <limits>

#include "tokenizer/json_read.hpp"
#include "tokenizer/utf8.hpp"

namespace platform::ort::tokenizer {

namespace {

// How far below the lowest piece an unknown character scores.
constexpr double kUnknownPenalty = 10.0;

// Cut off at n, so a character truncated by the end of the word stays inside it.
[[gnu::always_inline]] inline std::size_t character_length(const unsigned char* bytes, std::size_t at, std::size_t n) {
    return bytes[at] < 0x80 ? 1 : std::min(utf8::lead_length(bytes[at]), n - at);
}

}  // namespace

Result<Unigram> Unigram::from_json(const nlohmann::json& model) {
    Unigram u;
    const auto& vocab = model.at("vocab");
    if (!vocab.is_array() || vocab.empty()) return std::unexpected(Error{"the Unigram vocabulary is empty"});
    if (model.value("byte_fallback", false))
        return std::unexpected(Error{"Unigram byte_fallback is not supported"});
    u.pieces_.reserve(vocab.size());
    u.scores_.reserve(vocab.size());
    for (const auto& entry : vocab) {
        u.pieces_.push_back(entry.at(0).get<std::string>());
        u.scores_.push_back(entry.at(1).get<double>());
    }
    // The keys are views of the strings in pieces_, so that vector must be complete first: growing
    // it would move the strings. emplace leaves an existing key alone, so a repeated piece keeps
    // its first id.
    u.ids_.reserve(vocab.size());
    for (std::size_t i = 0; i < u.pieces_.size(); ++i) u.ids_.emplace(u.pieces_[i], static_cast<std::int64_t>(i));
    const auto& unk = model.at("unk_id");
    if (unk.is_null()) return std::unexpected(Error{"the Unigram model has no unk_id"});
    auto unk_id = read_integer(unk, "Unigram unk_id");
    if (!unk_id) return std::unexpected(unk_id.error());
    u.unk_id_ = *unk_id;
    if (u.unk_id_ < 0 || static_cast<std::size_t>(u.unk_id_) >= vocab.size())
        return std::unexpected(Error{"the Unigram unk_id is outside the vocabulary"});
    // With a lowest score of -12.5, an unknown character scores -22.5.
    u.unk_score_ = *std::ranges::min_element(u.scores_) - kUnknownPenalty;
    u.build_trie();
    return u;
}

// Goes through the sorted pieces breadth first; a queued range shares a prefix, and each distinct
// next byte in it makes one child. For "a", "ab" and "b" the root gets node 1 for "a" and node 2
// for "b", then node 1 gets node 3 for "ab".
void Unigram::build_trie() {
    std::vector<std::uint32_t> order(pieces_.size());
    for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
    std::ranges::sort(order, [&](auto a, auto b) { return pieces_[a] < pieces_[b]; });
    struct Pending {
        std::uint32_t node;
        std::size_t lo, hi, depth;  // the pieces below the node share their first depth bytes
    };
    struct Link {
        std::uint32_t parent, child;
        unsigned char label;
    };
    std::vector<Link> links;
    node_end_.assign(1, NodeEnd{});
    std::deque<Pending> queue{{0, 0, order.size(), 0}};
    while (!queue.empty()) {
        auto [node, lo, hi, depth] = queue.front();
        queue.pop_front();
        // Sorting puts a piece before the longer ones that start with it, so a piece that ends at
        // this node comes first in the range.
        if (lo < hi && pieces_[order[lo]].size() == depth) {
            // Duplicate pieces keep the first id, as the lookup by text does.
            const auto id = ids_.at(pieces_[order[lo]]);
            node_end_[node] = {scores_[static_cast<std::size_t>(id)], static_cast<std::int32_t>(id)};
            while (lo < hi && pieces_[order[lo]].size() == depth) ++lo;
        }
        while (lo < hi) {
            auto byte = static_cast<unsigned char>(pieces_[order[lo]][depth]);
            std::size_t end = lo;
            while (end < hi && static_cast<unsigned char>(pieces_[order[end]][depth]) == byte) ++end;
            const auto child = static_cast<std::uint32_t>(node_end_.size());
            node_end_.push_back(NodeEnd{});
            links.push_back({node, child, byte});
            queue.push_back({child, lo, end, depth + 1});
            lo = end;
        }
    }
    // At most half full, so that a probe that misses ends soon.
    std::size_t slots = 16;
    // The shift stays 64 minus the bits of a slot index: 20 links need 40 slots, so the table
    // grows to 64 and the shift falls to 58.
    edge_shift_ = 60;
    while (slots < links.size() * 2) {
        slots *= 2;
        --edge_shift_;
    }
    edges_.assign(slots, Edge{});
    edge_mask_ = slots - 1;
    root_children_.fill(kNoNode);
    for (const auto& link : links) {
        add_edge(link.parent, link.label, link.child);
        if (link.parent == 0) root_children_[link.label] = link.child;
    }
}

std::size_t Unigram::slot_of(std::uint32_t parent, unsigned char label) const {
    const std::uint64_t key = (static_cast<std::uint64_t>(parent) << 8) | label;
    return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> edge_shift_);
}

void Unigram::add_edge(std::uint32_t parent, unsigned char label, std::uint32_t child) {
    // The probe ends because at least half the slots stay free. build_trie gives each pair of
    // parent and byte once, so no duplicate is looked for.
    std::size_t slot = slot_of(parent, label);
    while (edges_[slot].parent != kNoNode) slot = (slot + 1) & edge_mask_;
    edges_[slot] = {parent, child, label};
}

std::optional<std::int64_t> Unigram::id_of(std::string_view piece) const {
    auto found = ids_.find(piece);
    if (found == ids_.end()) return std::nullopt;
    return found->second;
}

void Unigram::best_spans(std::string_view word, std::vector<Span>& reversed) const {
    reversed.clear();
    if (word.empty()) return;
    const std::size_t n = word.size();
    const auto* bytes = reinterpret_cast<const unsigned char*>(word.data());
    constexpr double kUnreached = -std::numeric_limits<double>::infinity();
    struct Best {
        double score;
        std::size_t start;
        std::int64_t id;  // -1: unknown
    };
    thread_local std::vector<Best> best;
    if (best.size() < n + 1) best.resize(n + 1);
    best[0] = {0, 0, -1};
    for (std::size_t i = 1; i <= n; ++i) best[i] = {kUnreached, 0, -1};
    for (std::size_t start = 0; start < n;) {
        const std::size_t first_char = character_length(bytes, start, n);
        const double base = best[start].score;
        if (base != kUnreached) {
            bool covers_first_char = false;
            std::size_t end = start + 1;
            for (std::uint32_t node = root_children_[bytes[start]]; node != kNoNode; ++end) {
                const NodeEnd& ends = node_end_[node];
                if (ends.piece >= 0) {
                    const double score = base + ends.score;
                    // Strictly greater, so on a tie the earlier start stays. With "a" at -1, "b"
                    // at -2 and "ab" at -2.5, position 2 holds -2.5 from "ab", and the -3 of "a"
                    // plus "b" does not replace it.
                    if (score > best[end].score) best[end] = {score, start, ends.piece};
                    if (end == start + first_char) covers_first_char = true;
                }
                if (end == n) break;
                node = child(node, bytes[end]);
            }
            // Without this step a character that no piece matches alone could leave the next
            // position unreached, and the walk back needs a path to n.
            if (!covers_first_char) {
                const std::size_t char_end = start + first_char;
                const double score = base + unk_score_;
                if (score > best[char_end].score) best[char_end] = {score, start, -1};
            }
        }
        start += first_char;
    }
    bool last_unknown = false;
    for (std::size_t end = n; end > 0;) {
        const auto& b = best[end];
        bool unknown = b.id < 0;
        // Going back, a second unknown stretches the last span to the left, so three in a row give
        // one span. The test is on -1, not unk_id_, so a piece matched by its text is not merged.
        if (unknown && last_unknown)
            reversed.back().start = b.start;  // one unknown piece for a run of them
        else
            reversed.push_back({b.start, end, unknown ? unk_id_ : b.id});
        last_unknown = unknown;
        end = b.start;
    }
}

void Unigram::encode(std::string_view word, std::vector<Piece>& out) const {
    std::vector<Span> reversed;
    best_spans(word, reversed);
    for (auto it = reversed.rbegin(); it != reversed.rend(); ++it)
        out.push_back({std::string(word.substr(it->start, it->end - it->start)), it->id});
}

void Unigram::split_ids(std::string_view mark, std::string_view rest, IdWriter& out, WordCache* cache) const {
    thread_local std::string joined;
    std::string_view word = rest;
    if (!mark.empty()) {
        joined.assign(mark);
        joined.append(rest);
        word = joined;
    }
    thread_local std::vector<Span> reversed;
    best_spans(word, reversed);
    const std::size_t start = out.size();
    for (auto it = reversed.rbegin(); it != reversed.rend(); ++it) out.push(it->id);
    // The key is rest with a tag for the mark, the same pair encode_ids looks up. `out` may hold
    // earlier ids, so what is stored begins at start.
    if (cache) cache->insert(mark.empty() ? 0 : 1, rest, out.since(start));
}

}  // namespace platform::ort::tokenizer
