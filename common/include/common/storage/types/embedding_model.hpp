#pragma once
// The model and dimension count a vector was made with, and the check by which every write of
// vectors keeps the stored ones to the model in force: the write states what it embedded with,
// and its own transaction compares that with the settings. A re-embedding that switched the
// model while the vectors were made has the write refused, so nothing of the old model is stored
// after the switch; the writer embeds again with the settings read afresh.

#include <cstdint>
#include <string>

#include "common/error.hpp"
#include "common/storage/types/system_settings.hpp"
#include "platform/surreal/value.hpp"

namespace common::storage::types {

struct EmbeddingModel {
    std::string model;
    std::uint32_t dimensions = 0;

    static EmbeddingModel of(const SystemSettings& settings) {
        return {settings.embedding_model, settings.embedding_dimensions};
    }
    bool operator==(const EmbeddingModel&) const = default;
};

// A statement for a write's transaction, before its vectors are written; it reads the bound
// $embedding_model and $embedding_dimensions (bind_embedding_model).
#define VELKA_EMBEDDING_MODEL_CHANGED "the embedding model changed while these vectors were made"
#define VELKA_EMBEDDING_MODEL_GUARD                                                                   \
    "IF (SELECT VALUE [embedding_model, embedding_dimensions] FROM ONLY system_settings:current) != " \
    "[$embedding_model, $embedding_dimensions] { THROW '" VELKA_EMBEDDING_MODEL_CHANGED "'; };\n"

void bind_embedding_model(platform::surreal::Object& params, const EmbeddingModel& model);

// Whether a write failed because its vectors are of a model no longer in force.
bool is_embedding_model_change(const AppError& error);

}  // namespace common::storage::types
