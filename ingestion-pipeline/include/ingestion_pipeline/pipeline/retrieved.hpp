#pragma once
// The similar entities that retrieval hands the pipeline, and their JSON form in the
// enrichment prompt.

#include <nlohmann/json.hpp>

#include <vector>

#include "common/storage/types/knowledge_entity.hpp"
#include "common/storage/types/text_chunk.hpp"

namespace ingestion_pipeline::pipeline {

struct RetrievedChunk {
    common::storage::types::TextChunk chunk;
    float score = 0;
};

struct RetrievedEntity {
    common::storage::types::KnowledgeEntity entity;
    std::vector<RetrievedChunk> chunks;  // best first
    float score = 0;
};

// [{"KnowledgeEntity": {"id", "name", "description", "score", "chunks": [{"score", "content"}]}}],
// scores rounded to three decimals (null when not finite).
nlohmann::ordered_json retrieved_entities_to_json(const std::vector<RetrievedEntity>& entities);

}  // namespace ingestion_pipeline::pipeline
