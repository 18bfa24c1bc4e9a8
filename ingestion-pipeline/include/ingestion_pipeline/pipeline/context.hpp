#pragma once
// PipelineContext: the working state of one ingestion attempt, shared by the four stages one
// at a time. It borrows the task, the database handle, the tuning values and the services from
// the pipeline, and owns what one stage leaves for the next.

#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/storage/db.hpp"
#include "common/storage/types/ingestion_task.hpp"
#include "common/storage/types/text_content.hpp"
#include "ingestion_pipeline/config.hpp"
#include "ingestion_pipeline/pipeline/enrichment_result.hpp"
#include "ingestion_pipeline/pipeline/services.hpp"
#include "platform/log/log.hpp"

namespace ingestion_pipeline::pipeline {

struct PipelineContext {
    const types::IngestionTask& task;
    std::string task_id;
    std::uint32_t attempt;
    const SurrealDbClient& db;
    const IngestionConfig& config;
    const PipelineServices& services;
    std::optional<types::TextContent> text_content;
    std::vector<RetrievedEntity> similar_entities;
    std::optional<LLMEnrichmentResult> analysis;
    platform::log::SpanContext span;  // the driver's span; the stages' spans nest in it
    // Set by whoever may stop the attempt from outside (its lease keeper) to the reason it did.
    const std::optional<AppError>* stopped_by = nullptr;

    PipelineContext(const types::IngestionTask& task, const SurrealDbClient& db, const IngestionConfig& config,
                    const PipelineServices& services, platform::log::SpanContext span = {});

    // InternalError "text content expected to be available"
    Result<const types::TextContent*> require_text_content() const;
    // InternalError "text content expected to be available for persistence"
    Result<types::TextContent> take_text_content();
    // InternalError "analysis expected to be available for persistence"
    Result<LLMEnrichmentResult> take_analysis();
    // Logs ERROR "ingestion pipeline aborted" and hands the error back unchanged; the event names
    // the reason the attempt was stopped from outside, when it was, not the cancelled step's.
    AppError abort(AppError error) const;

    // A TRACE span of a stage inside the driver's span, with task_id, attempt and user_id.
    platform::log::SpanContext stage_span(std::string_view name) const;
};

}  // namespace ingestion_pipeline::pipeline
