// The two operations whose bodies belong to content extraction and to retrieval.

#include "ingestion_pipeline/pipeline/services.hpp"

namespace ingestion_pipeline::pipeline {

asio::awaitable<Result<types::TextContent>> DefaultPipelineServices::prepare_text_content(
    types::IngestionPayload payload) const {
    // Taking the address of the by-value payload gives a mutable pointer, so the strings below are
    // moved out instead of copied. Any other alternative yields a null pointer and falls through
    // to the processing error.
    if (auto* text = std::get_if<types::IngestionPayload::Text>(&payload.value)) {
        co_return types::TextContent::make(std::move(text->text), std::move(text->context), std::move(text->category),
                                           std::nullopt, std::nullopt, std::move(text->user_id));
    }
    co_return std::unexpected(AppError::processing("content extraction of web addresses and files is not available"));
}

asio::awaitable<Result<std::vector<RetrievedEntity>>> DefaultPipelineServices::retrieve_similar_entities(
    const types::TextContent&) const {
    // An empty list is a success, so the retrieve_related stage goes on with no entities.
    co_return std::vector<RetrievedEntity>{};
}

}  // namespace ingestion_pipeline::pipeline
