/*
 * Renders retrieved entities and their chunks as JSON: the list function calls the entity
 * function, which calls the chunk function, and both kinds of score go through `rounded`. Keys
 * come out in the order they are assigned, so moving an assignment changes the text.
 */
#include <cmath>

#include "composite_retrieval/retrieved.hpp"

namespace composite_retrieval {
namespace {

// Three decimals in 64 bits, halves away from zero; a non-finite score is null.
nlohmann::ordered_json rounded(float score) {
    // Widening before the product matters: 0.5125f is really just under 0.5125, so 512.49999
    // rounds to 512 and gives 0.512, while a product in float would become 512.5 and give 0.513.
    const double value = std::round(static_cast<double>(score) * 1000.0) / 1000.0;
    if (!std::isfinite(value)) return nullptr;
    return value;
}

}  // namespace

nlohmann::ordered_json chunk_to_json(const RetrievedChunk& chunk) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["score"] = rounded(chunk.score);
    out["content"] = chunk.chunk.chunk;
    return out;
}

nlohmann::ordered_json entity_to_json(const RetrievedEntity& entity) {
    nlohmann::ordered_json inner = nlohmann::ordered_json::object();
    inner["id"] = entity.entity.id;
    inner["name"] = entity.entity.name;
    inner["description"] = entity.entity.description;
    inner["score"] = rounded(entity.score);
    nlohmann::ordered_json chunks = nlohmann::ordered_json::array();
    // The JSON type has no reserve of its own, so the capacity is set on the array beneath.
    chunks.get_ref<nlohmann::ordered_json::array_t&>().reserve(entity.chunks.size());
    for (const auto& chunk : entity.chunks) chunks.push_back(chunk_to_json(chunk));
    inner["chunks"] = std::move(chunks);
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["KnowledgeEntity"] = std::move(inner);
    return out;
}

nlohmann::ordered_json retrieved_entities_to_json(std::span<const RetrievedEntity> entities) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    out.get_ref<nlohmann::ordered_json::array_t&>().reserve(entities.size());
    for (const auto& entity : entities) out.push_back(entity_to_json(entity));
    return out;
}

}  // namespace composite_retrieval
