#pragma once
// The four stages of one attempt, in the order the driver runs them, and the retried
// persistence transactions of the last one.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/storage/types/embedding_model.hpp"
#include "ingestion_pipeline/pipeline/context.hpp"

namespace ingestion_pipeline::pipeline::stages {

// The payload becomes the content; its id is the task's id, so every attempt of a task writes
// under the same source id. A page screenshot it stored is listed on the task's row.
asio::awaitable<Result<void>> prepare_content(PipelineContext& ctx, types::IngestionPayload payload);
// Leaves out the entities stored under the content's own source id: a retry never shows the
// model an earlier attempt's entities as existing ones (persist removes them).
asio::awaitable<Result<void>> retrieve_related(PipelineContext& ctx);
asio::awaitable<Result<void>> enrich(PipelineContext& ctx);
// Converts the analysis, removes whatever an earlier attempt left under the source id (its
// records but for the entities another content's edges join, and the page screenshots it stored
// that this attempt does not use), writes chunks and graph records side by side, then the
// content. The engine keeps its indexes current on every write, so nothing is rebuilt.
asio::awaitable<Result<void>> persist(PipelineContext& ctx);

}  // namespace ingestion_pipeline::pipeline::stages

namespace ingestion_pipeline::pipeline {

// True for the engine's commit-conflict error, the one failure worth sending again.
bool is_retryable_conflict(const AppError& error);

// The attempt a write is made for: its task, and the worker and attempt number that the claim
// left on the task's row.
struct TaskAttempt {
    std::string task_id;
    std::string worker_id;
    std::uint32_t attempt = 0;

    // The worker id is empty for a task no worker holds, which no write of an attempt then passes.
    static TaskAttempt of(const types::IngestionTask& task);
};

// True for a write refused because its task is gone or held by another attempt: the attempt has
// lost its task and stores nothing more.
bool is_refused_attempt(const AppError& error);

// Removes the chunks, edges and the content stored under this source id, and its entities but for
// those an edge of another content joins, in one transaction, so an attempt after a failed or
// killed one starts clean. Refused once the task is no longer this attempt's.
asio::awaitable<Result<void>> clear_source(const SurrealDbClient& db, std::string source_id, std::string user_id,
                                           const TaskAttempt& attempt);

// For a task that has ended without its content: removes the chunks, edges and entities stored
// under its source id (the task's id), but for entities an edge of another content joins. Nothing
// is removed when the content was stored (an earlier attempt finished it).
asio::awaitable<Result<void>> release_unfinished_source(const SurrealDbClient& db, std::string source_id,
                                                        std::string user_id);

// Adds a stored page screenshot to the list kept on the task's row.
asio::awaitable<Result<void>> remember_screenshot(const SurrealDbClient& db, std::string task_id, std::string file_id);
// The screenshots the task's attempts stored so far (none when the task has no list).
asio::awaitable<Result<std::vector<std::string>>> remembered_screenshots(const SurrealDbClient& db,
                                                                         std::string task_id);
// Removes the screenshots the task's attempts stored unless a content shows them, the task's own
// content too: for a task that has ended with no retry to remove them.
asio::awaitable<Result<void>> release_remembered_screenshots(const SurrealDbClient& db,
                                                             const PipelineServices& services,
                                                             const types::IngestionTask& task);

// The writes below that are given an attempt write only while its task exists and is still that
// attempt's, checked inside their transaction; otherwise they fail with a refusal that
// is_refused_attempt recognises. A write of vectors states the model they were made with and is
// refused when the settings name another (is_embedding_model_change): the attempt fails and its
// retry embeds with the model in force.

// Builds the content's chunks with the services and writes them for the attempt in batches of
// chunk_insert_batch_size, one retried transaction each, as the services hand them over; gives
// the number written. When an embedding fails, the batches written before it are removed.
asio::awaitable<Result<std::uint64_t>> store_text_chunks(const SurrealDbClient& db, const PipelineServices& services,
                                                         const TaskAttempt& attempt, const types::TextContent& content,
                                                         const IngestionConfig& config);
asio::awaitable<Result<void>> store_chunk_batch(const SurrealDbClient& db, const IngestionConfig& config,
                                                const std::vector<types::TextChunk>& chunks,
                                                const types::EmbeddingModel& embedded_with,
                                                std::optional<TaskAttempt> attempt = std::nullopt);
// Every entity, then every edge, in one retried transaction (sent even when both are empty).
asio::awaitable<Result<void>> store_graph_entities(const SurrealDbClient& db, const IngestionConfig& config,
                                                   std::vector<types::KnowledgeEntity> entities,
                                                   std::vector<types::KnowledgeRelationship> relationships,
                                                   const types::EmbeddingModel& embedded_with,
                                                   std::optional<TaskAttempt> attempt = std::nullopt);
// The content record itself, the attempt's last write.
asio::awaitable<Result<void>> store_content(const SurrealDbClient& db, const types::TextContent& content,
                                            const TaskAttempt& attempt);

}  // namespace ingestion_pipeline::pipeline
