#pragma once
// The scored candidates of one retrieval run: a stored record with the evidence that found it.
// An absent signal means that source did not find the candidate; it is not a present 0.

#include <optional>

#include "common/storage/types/knowledge_entity.hpp"
#include "common/storage/types/text_chunk.hpp"

namespace composite_retrieval {

using common::storage::types::KnowledgeEntity;
using common::storage::types::TextChunk;

struct SignalScores {
    std::optional<float> fts;     // full-text score, in [0, 1] once normalised
    std::optional<float> vector;  // vector similarity, possibly raised by graph or chunks
    std::optional<float> graph;   // inherited from a seed entity

    bool operator==(const SignalScores&) const = default;
};

// Records in candidates are loaded without their embedding (retrieval never reads it).
struct EntityCandidate {
    KnowledgeEntity entity;
    SignalScores scores;
    float fused = 0.0f;
};

struct ChunkCandidate {
    TextChunk chunk;
    SignalScores scores;
    float fused = 0.0f;
};

}  // namespace composite_retrieval
