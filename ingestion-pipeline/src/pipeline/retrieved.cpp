/*
 * Writes retrieved entities, each with its text chunks and rounded scores, as a JSON array. Object
 * keys keep the order in which they are assigned, so the same input gives the same text.
 */
#include "ingestion_pipeline/pipeline/retrieved.hpp"

#include <cmath>

namespace ingestion_pipeline::pipeline {

namespace {

using OJson = nlohmann::ordered_json;

OJson rounded(float score) {
    // Three decimals are kept: 0.12345 becomes 123.45, then 123, then 0.123.
    double value = std::round(static_cast<double>(score) * 1000.0) / 1000.0;
    // JSON has no NaN or infinity, so such a score is written as null.
    if (!std::isfinite(value)) return nullptr;
    return value;
}

}  // namespace

OJson retrieved_entities_to_json(const std::vector<RetrievedEntity>& entities) {
    // Made an array explicitly, since a default value would be written as null, not [], when there
    // are no entities.
    OJson out = OJson::array();
    for (const auto& retrieved : entities) {
        OJson chunks = OJson::array();
        for (const auto& chunk : retrieved.chunks) {
            OJson item;
            item["score"] = rounded(chunk.score);
            item["content"] = chunk.chunk.chunk;
            chunks.push_back(std::move(item));
        }
        OJson entity;
        entity["id"] = retrieved.entity.id;
        entity["name"] = retrieved.entity.name;
        entity["description"] = retrieved.entity.description;
        entity["score"] = rounded(retrieved.score);
        entity["chunks"] = std::move(chunks);
        out.push_back(OJson{{"KnowledgeEntity", std::move(entity)}});
    }
    return out;
}

}  // namespace ingestion_pipeline::pipeline
