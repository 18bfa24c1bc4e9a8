/*
 * Refuses a tuning whose chars_per_token is below 1, because estimate_tokens divides by it;
 * otherwise returns a copy.
 */
#include "composite_retrieval/pipeline/context.hpp"

namespace composite_retrieval::pipeline {

Result<RetrievalTuning> RetrievalTuning::checked() const {
    if (chars_per_token < 1)
        return std::unexpected(common::AppError::validation("retrieval tuning: chars_per_token must be at least 1"));
    return *this;
}

}  // namespace composite_retrieval::pipeline
