/*
 * Turns an embedding error into an AppError, keeping the underlying OpenAI cause where there is
 * one.
 */
#include "common/storage/types/embedding_failure.hpp"

namespace common::storage::types {

AppError embedding_failure(utils::embedding::EmbeddingError error) {
    using Kind = utils::embedding::EmbeddingError::Kind;
    if (error.kind == Kind::OpenAI && error.cause) return AppError(std::move(*error.cause));
    if (error.kind == Kind::OpenAI) return AppError(platform::openai::Error{std::move(error.message)});
    // Errors of other kinds keep just their message, as parsing failures.
    return AppError::llm_parsing(std::move(error.message));
}

}  // namespace common::storage::types
