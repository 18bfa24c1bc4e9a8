#pragma once
// The result of hybrid retrieval and its JSON context form. RetrievedEntity holds a copy of the
// entity (without its embedding), its chunks best first and its final score, normally in [0, 1].

#include <nlohmann/json.hpp>

#include <span>
#include <vector>

#include "composite_retrieval/candidates.hpp"

namespace composite_retrieval {

struct RetrievedChunk {
    TextChunk chunk;
    float score = 0.0f;
};

struct RetrievedEntity {
    KnowledgeEntity entity;
    std::vector<RetrievedChunk> chunks;
    float score = 0.0f;
};

// [{"KnowledgeEntity": {"id", "name", "description", "score", "chunks": [{"score", "content"}]}}]
// in input order; scores rounded to three decimals in 64 bits (halves away from zero), a
// non-finite score as null. Render it with dump() (compact, UTF-8 unescaped).
nlohmann::ordered_json retrieved_entities_to_json(std::span<const RetrievedEntity> entities);
nlohmann::ordered_json entity_to_json(const RetrievedEntity& entity);
nlohmann::ordered_json chunk_to_json(const RetrievedChunk& chunk);

}  // namespace composite_retrieval
