#pragma once
// Score fusion, normalisation and the candidate orderings every stage shares. Pure 32-bit float
// computations. Orderings are strict weak orderings even with NaN scores: a NaN sorts after
// every number, and two NaNs are equal.

#include <span>
#include <vector>

#include "composite_retrieval/candidates.hpp"

namespace composite_retrieval::scoring {

struct FusionWeights {
    float vector = 0.5f;
    float fts = 0.3f;
    float graph = 0.2f;
    float multi_signal_bonus = 0.02f;
};

// The system's one set of weights.
inline constexpr FusionWeights kFusionWeights{};

// f·w_fts, then fma(v, w_vector, ·), then fma(g, w_graph, ·), the bonus when at least two signals
// are present, clamped to [0, 1] (a NaN stays NaN). Absent signals count 0.
float fuse(const SignalScores& scores, const FusionWeights& weights);

// (x − min) / (max − min) over the finite elements, clamped to [0, 1]; non-finite elements give 0;
// all ones when the spread is below 2^-23; all zeros when nothing is finite.
std::vector<float> min_max_normalize(std::span<const float> values);

// True when a ranks before b by score alone: higher first, NaN last.
bool score_before(float a, float b);
// True when a and b tie by score (NaN ties NaN; 0.0 ties −0.0).
bool score_ties(float a, float b);

// Fused descending, equal scores by record id ascending (bytewise); stable.
void sort_entity_candidates(std::vector<EntityCandidate>& candidates);
void sort_chunk_candidates(std::vector<ChunkCandidate>& candidates);
// Fused descending alone; stable, so equal scores keep their order.
void sort_chunks_by_score(std::vector<const ChunkCandidate*>& chunks);
void sort_chunks_by_score(std::vector<ChunkCandidate>& chunks);

}  // namespace composite_retrieval::scoring
