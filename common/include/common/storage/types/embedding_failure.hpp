#pragma once
// The record operations that make embeddings hand the embedding failure on as AppError: a failed
// model call as AppError::OpenAI, an unusable answer as AppError::LLMParsing.

#include "common/error.hpp"
#include "common/utils/embedding.hpp"

namespace common::storage::types {

AppError embedding_failure(utils::embedding::EmbeddingError error);

}  // namespace common::storage::types
