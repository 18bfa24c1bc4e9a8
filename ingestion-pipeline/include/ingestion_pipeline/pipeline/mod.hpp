#pragma once
// IngestionPipeline: the one pipeline object of the worker: its database handle, its services
// and the tuning values. process_task carries one claimed task through one attempt and stores
// its outcome; the task's lease is renewed every third of its length while the attempt runs,
// and the attempt is given up once its lease has gone unrenewed for most of its length.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>

#include "common/error.hpp"
#include "common/storage/types/ingestion_task.hpp"
#include "ingestion_pipeline/config.hpp"
#include "ingestion_pipeline/pipeline/services.hpp"
#include "platform/log/log.hpp"

namespace ingestion_pipeline::pipeline {

class IngestionPipeline {
public:
    IngestionPipeline(std::shared_ptr<const SurrealDbClient> db, std::shared_ptr<const PipelineServices> services,
                      IngestionConfig config = {});

    // With DefaultPipelineServices over the same handles.
    static std::shared_ptr<IngestionPipeline> create(std::shared_ptr<const SurrealDbClient> db,
                                                     std::shared_ptr<const platform::openai::Client> openai_client,
                                                     AppConfig config, std::shared_ptr<RerankerPool> reranker_pool);

    // Reserved -> Processing -> Succeeded, Failed (retry) or DeadLetter (validation error or
    // attempts used up). A stored failure comes back as Processing with the pipeline's text.
    asio::awaitable<Result<void>> process_task(types::IngestionTask task) const;

    // Removes what a dead-lettered task's attempts stored, as no retry comes to do it: the records
    // under its source id unless its content was stored whole (keeping the entities another
    // content's edges need), and its page screenshots unless a content shows them. A failure is
    // logged at WARN and changes nothing else.
    asio::awaitable<void> release_dead_task(const types::IngestionTask& task) const;

    // retry_base_secs x 2^min(attempt - 1, retry_max_exponent), at most retry_max_secs.
    std::chrono::seconds retry_delay(std::uint32_t attempt) const;

    // The four stages on one fresh context; the first stage error, unchanged.
    asio::awaitable<Result<void>> drive_pipeline(const types::IngestionTask& task,
                                                 types::IngestionPayload payload) const;

    const IngestionConfig& config() const { return config_; }

private:
    asio::awaitable<Result<void>> drive_in_span(const types::IngestionTask& task, types::IngestionPayload payload,
                                                platform::log::SpanContext parent,
                                                const std::optional<AppError>* stopped_by = nullptr) const;
    asio::awaitable<Result<void>> guarded_drive(const types::IngestionTask& task, types::IngestionPayload payload,
                                                platform::log::SpanContext parent,
                                                const std::optional<AppError>* stopped_by) const;

    std::shared_ptr<const SurrealDbClient> db_;
    std::shared_ptr<const PipelineServices> services_;
    IngestionConfig config_;
};

}  // namespace ingestion_pipeline::pipeline
