/*
 * Combines a candidate's signal scores into one clamped value, rescales lists of scores to the
 * range 0 to 1, and sorts candidates by the result. The sorts all rest on `score_before`, which
 * puts higher scores first and NaN last, so they stay well defined for any float.
 */
#include "composite_retrieval/scoring.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace composite_retrieval::scoring {
namespace {

constexpr float kEpsilon = std::numeric_limits<float>::epsilon();

float clamp_unit(float c) {
    if (c < 0.0f) c = 0.0f;
    if (c > 1.0f) c = 1.0f;
    return c;
}

// Ties fall back to the id in byte order, so candidates with distinct ids end in the same order
// however they arrived.
template <class Candidate, class Id>
void sort_by_fused_then_id(std::vector<Candidate>& candidates, Id id_of) {
    std::stable_sort(candidates.begin(), candidates.end(), [&](const Candidate& a, const Candidate& b) {
        if (score_before(a.fused, b.fused)) return true;
        if (!score_ties(a.fused, b.fused)) return false;
        return std::string_view(id_of(a)) < std::string_view(id_of(b));
    });
}

}  // namespace

// A missing signal adds nothing, yet a present 0 still counts towards the bonus for two or more
// signals. With weights 0.3 and 0.5 and a bonus of 0.1, full text 0.5 and vector 0.8 give 0.15 +
// 0.4 + 0.1 = 0.65.
float fuse(const SignalScores& scores, const FusionWeights& weights) {
    const float f = scores.fts.value_or(0.0f);
    const float v = scores.vector.value_or(0.0f);
    const float g = scores.graph.value_or(0.0f);
    const float a = f * weights.fts;
    // Each fma rounds once, so regrouping the sum can change its last bits and with them which
    // candidates tie.
    const float b = std::fma(v, weights.vector, a);
    float c = std::fma(g, weights.graph, b);
    const int present = int(scores.fts.has_value()) + int(scores.vector.has_value()) + int(scores.graph.has_value());
    if (present >= 2) c = c + weights.multi_signal_bonus;
    return clamp_unit(c);
}

// Non-finite values take no part in finding the range. {2, NaN, 3, 4} has the range 2 to 4 and
// gives {0, 0, 0.5, 1}.
std::vector<float> min_max_normalize(std::span<const float> values) {
    if (values.empty()) return {};
    float min = std::numeric_limits<float>::max();
    float max = std::numeric_limits<float>::lowest();
    bool any_finite = false;
    for (float x : values) {
        if (!std::isfinite(x)) continue;
        any_finite = true;
        if (x < min) min = x;
        if (x > max) max = x;
    }
    if (!any_finite) return std::vector<float>(values.size(), 0.0f);
    const float d = max - min;
    // There is no range to divide by: {3, 3} gives {1, 1}.
    if (std::fabs(d) < kEpsilon) return std::vector<float>(values.size(), 1.0f);
    std::vector<float> out;
    out.reserve(values.size());
    for (float x : values) out.push_back(std::isfinite(x) ? clamp_unit((x - min) / d) : 0.0f);
    return out;
}

// A NaN comes before nothing and after every number. A plain `a > b` would make NaN tie with every
// score, which breaks the ordering std::stable_sort requires.
bool score_before(float a, float b) {
    if (std::isnan(a)) return false;
    if (std::isnan(b)) return true;
    return a > b;
}

bool score_ties(float a, float b) { return !score_before(a, b) && !score_before(b, a); }

void sort_entity_candidates(std::vector<EntityCandidate>& candidates) {
    sort_by_fused_then_id(candidates, [](const EntityCandidate& c) -> const std::string& { return c.entity.id; });
}

void sort_chunk_candidates(std::vector<ChunkCandidate>& candidates) {
    sort_by_fused_then_id(candidates, [](const ChunkCandidate& c) -> const std::string& { return c.chunk.id; });
}

// There is no id tie-break here: equal scores keep the order they came in. Only the pointers move,
// and none may be null.
void sort_chunks_by_score(std::vector<const ChunkCandidate*>& chunks) {
    std::stable_sort(chunks.begin(), chunks.end(),
                     [](const ChunkCandidate* a, const ChunkCandidate* b) { return score_before(a->fused, b->fused); });
}

void sort_chunks_by_score(std::vector<ChunkCandidate>& chunks) {
    std::stable_sort(chunks.begin(), chunks.end(),
                     [](const ChunkCandidate& a, const ChunkCandidate& b) { return score_before(a.fused, b.fused); });
}

}  // namespace composite_retrieval::scoring
