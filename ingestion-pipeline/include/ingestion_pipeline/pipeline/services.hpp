#pragma once
// PipelineServices: all outside work of the pipeline stages (content preparation, similar
// entities, the enrichment request, its conversion into graph records, chunking, removing files
// an earlier attempt left); the stages write to the database themselves. DefaultPipelineServices
// is the production implementation, immutable after construction and holding only shared
// handles. Its operations are virtual so a test can replace one and keep the rest.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/storage/db.hpp"
#include "common/storage/types/embedding_model.hpp"
#include "common/storage/types/ingestion_payload.hpp"
#include "common/storage/types/system_settings.hpp"
#include "common/storage/types/text_chunk.hpp"
#include "common/storage/types/text_content.hpp"
#include "common/utils/config.hpp"
#include "ingestion_pipeline/pipeline/enrichment_result.hpp"
#include "composite_retrieval/reranking/pool.hpp"
#include "composite_retrieval/retrieved.hpp"
#include "platform/openai/client.hpp"

namespace ingestion_pipeline::pipeline {

namespace types = common::storage::types;
using common::storage::db::SurrealDbClient;
using common::utils::config::AppConfig;
using composite_retrieval::RetrievedEntity;
using composite_retrieval::reranking::RerankerPool;

// Writes one batch of a content's chunks, embedded with the given model (see write_text_chunks).
using ChunkBatchWriter =
    std::function<asio::awaitable<Result<void>>(std::vector<types::TextChunk>, const types::EmbeddingModel&)>;

// A content's chunks and the model their vectors were made with.
struct EmbeddedChunks {
    std::vector<types::TextChunk> chunks;
    types::EmbeddingModel embedded_with;
};

class PipelineServices {
public:
    virtual ~PipelineServices() = default;

    virtual asio::awaitable<Result<types::TextContent>> prepare_text_content(types::IngestionPayload payload) const = 0;
    virtual asio::awaitable<Result<std::vector<RetrievedEntity>>> retrieve_similar_entities(
        const types::TextContent& content) const = 0;
    virtual asio::awaitable<Result<LLMEnrichmentResult>> analyze_content(
        const types::TextContent& content, const std::vector<RetrievedEntity>& similar) const = 0;
    // `known_ids`: the similar entities' ids, the only existing entities an edge may reach.
    virtual asio::awaitable<Result<GraphRecords>> convert_analysis(const types::TextContent& content,
                                                                   const LLMEnrichmentResult& analysis,
                                                                   const std::set<std::string>& known_ids,
                                                                   std::size_t entity_concurrency) const = 0;
    virtual asio::awaitable<Result<EmbeddedChunks>> build_text_chunks(const types::TextContent& content,
                                                                      std::size_t min_chars,
                                                                      std::size_t max_chars) const = 0;
    // Builds the chunks and hands them to `write` in order, `batch_size` at a time, ending at the
    // first failure of either; gives the number of chunks. This form takes them all from
    // build_text_chunks first (a replacement of that operation overrides this one with it).
    virtual asio::awaitable<Result<std::uint64_t>> write_text_chunks(const types::TextContent& content,
                                                                    std::size_t min_chars, std::size_t max_chars,
                                                                    std::size_t batch_size,
                                                                    const ChunkBatchWriter& write) const;
    // Removes stored files of the user that an earlier attempt left and nothing needs any more
    // (FileInfo::delete_unless_needed); the content `content_id` does not count as needing them
    // (an empty id leaves no content out).
    virtual asio::awaitable<Result<void>> release_files(std::vector<std::string> file_ids, std::string content_id,
                                                        std::string user_id) const = 0;
};

class DefaultPipelineServices : public PipelineServices {
public:
    DefaultPipelineServices(std::shared_ptr<const SurrealDbClient> db,
                            std::shared_ptr<const platform::openai::Client> openai_client, AppConfig config,
                            std::shared_ptr<RerankerPool> reranker_pool,
                            std::size_t enrichment_max_chars = 60000);

    asio::awaitable<Result<types::TextContent>> prepare_text_content(types::IngestionPayload payload) const override;
    asio::awaitable<Result<std::vector<RetrievedEntity>>> retrieve_similar_entities(
        const types::TextContent& content) const override;
    asio::awaitable<Result<LLMEnrichmentResult>> analyze_content(
        const types::TextContent& content, const std::vector<RetrievedEntity>& similar) const override;
    asio::awaitable<Result<GraphRecords>> convert_analysis(const types::TextContent& content,
                                                           const LLMEnrichmentResult& analysis,
                                                           const std::set<std::string>& known_ids,
                                                           std::size_t entity_concurrency) const override;
    asio::awaitable<Result<EmbeddedChunks>> build_text_chunks(const types::TextContent& content,
                                                              std::size_t min_chars,
                                                              std::size_t max_chars) const override;
    // Writes each batch while the next one is embedded.
    asio::awaitable<Result<std::uint64_t>> write_text_chunks(const types::TextContent& content, std::size_t min_chars,
                                                            std::size_t max_chars, std::size_t batch_size,
                                                            const ChunkBatchWriter& write) const override;
    asio::awaitable<Result<void>> release_files(std::vector<std::string> file_ids, std::string content_id,
                                                std::string user_id) const override;

protected:
    std::shared_ptr<const SurrealDbClient> db_;
    std::shared_ptr<const platform::openai::Client> openai_client_;
    AppConfig config_;
    std::shared_ptr<RerankerPool> reranker_pool_;
    std::size_t enrichment_max_chars_;
};

// The user message of the enrichment request; the content's text is cut to `max_chars` code
// points and as many bytes.
std::string analysis_user_message(const types::TextContent& content, const std::vector<RetrievedEntity>& similar,
                                  std::size_t max_chars);

// The stored ingestion prompt, or the built-in one when the stored text is blank.
std::string ingestion_system_prompt(const types::SystemSettings& settings);

}  // namespace ingestion_pipeline::pipeline
