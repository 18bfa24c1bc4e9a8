/*
 * Carries one attempt's state between the pipeline stages and hands it over with checks. A stage
 * asking for content or analysis that is absent gets an internal error instead of an empty value.
 * The take methods can succeed once per stored value, and drive_in_span passes a failing stage's
 * error through abort.
 */
#include "ingestion_pipeline/pipeline/context.hpp"

namespace ingestion_pipeline::pipeline {

namespace log = platform::log;

PipelineContext::PipelineContext(const types::IngestionTask& task_, const SurrealDbClient& db_,
                                 const IngestionConfig& config_, const PipelineServices& services_,
                                 log::SpanContext span_)
    : task(task_),
      task_id(task_.id),
      attempt(task_.attempts),
      db(db_),
      config(config_),
      services(services_),
      span(std::move(span_)) {}

// The pointer refers to the content held here, so it must not be used after take_text_content.
Result<const types::TextContent*> PipelineContext::require_text_content() const {
    if (!text_content) return std::unexpected(AppError::internal("text content expected to be available"));
    return &*text_content;
}

Result<types::TextContent> PipelineContext::take_text_content() {
    if (!text_content)
        return std::unexpected(AppError::internal("text content expected to be available for persistence"));
    auto out = std::move(*text_content);
    // Moving the value out leaves the holder still filled, so without the reset a second take
    // would return an emptied value instead of an error.
    text_content.reset();
    return out;
}

Result<LLMEnrichmentResult> PipelineContext::take_analysis() {
    if (!analysis) return std::unexpected(AppError::internal("analysis expected to be available for persistence"));
    auto out = std::move(*analysis);
    analysis.reset();
    return out;
}

// When keep_lease has stopped the attempt, the log names that cause, but the caller still gets the
// error passed in.
AppError PipelineContext::abort(AppError error) const {
    log::InSpan in(span);
    log::error("ingestion_pipeline::pipeline::context", "ingestion pipeline aborted",
               {{"task_id", task_id},
                {"attempt", attempt},
                {"error", stopped_by && *stopped_by ? (*stopped_by)->display() : error.display()}});
    return error;
}

log::SpanContext PipelineContext::stage_span(std::string_view name) const {
    return span.child(name, {{"task_id", task_id}, {"attempt", attempt}, {"user_id", task.user_id}});
}

}  // namespace ingestion_pipeline::pipeline
