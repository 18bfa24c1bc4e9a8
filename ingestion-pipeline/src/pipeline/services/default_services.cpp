#include "ingestion_pipeline/pipeline/services.hpp"

namespace ingestion_pipeline::pipeline {

DefaultPipelineServices::DefaultPipelineServices(std::shared_ptr<const SurrealDbClient> db,
                                                 std::shared_ptr<const platform::openai::Client> openai_client,
                                                 AppConfig config, std::shared_ptr<RerankerPool> reranker_pool,
                                                 std::size_t enrichment_max_chars)
    : db_(std::move(db)),
      openai_client_(std::move(openai_client)),
      config_(std::move(config)),
      reranker_pool_(std::move(reranker_pool)),
      enrichment_max_chars_(enrichment_max_chars) {}

asio::awaitable<Result<GraphRecords>> DefaultPipelineServices::convert_analysis(
    const types::TextContent& content, const LLMEnrichmentResult& analysis, const std::set<std::string>& known_ids,
    std::size_t entity_concurrency) const {
    co_return co_await analysis.to_database_entities(content.id, content.user_id, known_ids, *openai_client_, *db_,
                                                     entity_concurrency);
}

}  // namespace ingestion_pipeline::pipeline
