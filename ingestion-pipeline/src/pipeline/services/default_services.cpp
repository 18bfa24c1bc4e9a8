/*
 * Connects the pipeline's service interface to the code doing the work, handing each call the
 * database, client, configuration and reranker pool held since construction. Most calls are passed
 * on with their result unchanged; releasing files loops over the ids itself. The methods are
 * coroutines that read these members when they run, so the object must outlive every awaitable it
 * returns.
 */
#include "ingestion_pipeline/pipeline/services.hpp"

#include "common/storage/types/file_info.hpp"

#include "ingestion_pipeline/pipeline/preparation.hpp"
#include "ingestion_pipeline/pipeline/services/similar_entities.hpp"

namespace ingestion_pipeline::pipeline {

// The database and client pointers must not be null, since the methods dereference them without a
// check.
DefaultPipelineServices::DefaultPipelineServices(std::shared_ptr<const SurrealDbClient> db,
                                                 std::shared_ptr<const platform::openai::Client> openai_client,
                                                 AppConfig config, std::shared_ptr<RerankerPool> reranker_pool,
                                                 std::size_t enrichment_max_chars)
    : db_(std::move(db)),
      openai_client_(std::move(openai_client)),
      config_(std::move(config)),
      reranker_pool_(std::move(reranker_pool)),
      enrichment_max_chars_(enrichment_max_chars) {}

asio::awaitable<Result<types::TextContent>> DefaultPipelineServices::prepare_text_content(
    types::IngestionPayload payload) const {
    // The overload without a capture argument is chosen here, so URL payloads go through the
    // capture shared by the process.
    co_return co_await preparation::payload_to_text_content(std::move(payload), *db_, *openai_client_, config_);
}

asio::awaitable<Result<std::vector<RetrievedEntity>>> DefaultPipelineServices::retrieve_similar_entities(
    const types::TextContent& content) const {
    co_return co_await services::retrieve_similar_entities(*db_, *openai_client_, reranker_pool_, content);
}

asio::awaitable<Result<GraphRecords>> DefaultPipelineServices::convert_analysis(
    const types::TextContent& content, const LLMEnrichmentResult& analysis, const std::set<std::string>& known_ids,
    std::size_t entity_concurrency) const {
    // The content's id and user id are passed along with the analysis, and content is held by
    // reference, so it must live until the conversion ends.
    co_return co_await analysis.to_database_entities(content.id, content.user_id, known_ids, *openai_client_, *db_,
                                                     entity_concurrency);
}

asio::awaitable<Result<void>> DefaultPipelineServices::release_files(std::vector<std::string> file_ids,
                                                                     std::string content_id,
                                                                     std::string user_id) const {
    // Ids are handled one after another and the first failure ends the loop: if the second of
    // three fails, the first is already dealt with and the third is not tried. An empty list
    // succeeds. Each id is moved, as it is used once, but content_id and user_id are needed again
    // in every round.
    for (auto& id : file_ids)
        if (auto done = co_await types::FileInfo::delete_unless_needed(std::move(id), content_id, user_id, *db_, config_);
            !done)
            co_return done;
    co_return Result<void>{};
}

}  // namespace ingestion_pipeline::pipeline
