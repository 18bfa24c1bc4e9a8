/*
 * Supplies the model parameters for embedding queries and recognises the error raised when the
 * model has changed.
 */
#include "common/storage/types/embedding_model.hpp"

namespace common::storage::types {

void bind_embedding_model(platform::surreal::Object& params, const EmbeddingModel& model) {
    params.append("embedding_model", model.model);
    params.append("embedding_dimensions", std::int64_t{model.dimensions});
}

// Matches by marker text, so the displayed message must retain it.
bool is_embedding_model_change(const AppError& error) {
    return error.kind() == AppError::Kind::Database && error.display().find(VELKA_EMBEDDING_MODEL_CHANGED) != std::string::npos;
}

}  // namespace common::storage::types
