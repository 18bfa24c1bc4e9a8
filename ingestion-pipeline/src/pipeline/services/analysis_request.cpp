// The enrichment request: one chat completion with the "content_analysis" schema.

#include <algorithm>
#include <cctype>

#include "common/storage/types/default_prompts.hpp"
#include "ingestion_pipeline/pipeline/services.hpp"
#include "platform/text/unicode.hpp"

namespace ingestion_pipeline::pipeline {

namespace {

bool is_blank(std::string_view text) {
    // Empty text counts as blank, because all_of holds for an empty range. Taking each byte as
    // unsigned char matters: isspace is undefined for the negative values a plain char can give
    // for non-ASCII bytes.
    return std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c); });
}

}  // namespace

std::string ingestion_system_prompt(const types::SystemSettings& settings) {
    // A prompt of nothing but whitespace counts as unset and gives way to the default; any other
    // prompt is returned untouched, outer whitespace included.
    if (is_blank(settings.ingestion_system_prompt)) return std::string(types::DEFAULT_INGRESS_ANALYSIS_SYSTEM_PROMPT);
    return settings.ingestion_system_prompt;
}

std::string analysis_user_message(const types::TextContent& content, const std::vector<RetrievedEntity>& similar,
                                  std::size_t max_chars) {
    std::string out = "Category:\n";
    out += content.category;
    out += "\ncontext:\n";
    // An absent context reads None and a present one Some(...), so the model can tell a missing
    // context from an empty one.
    out += content.context ? "Some(" + platform::text::debug_quote(*content.context) + ")" : std::string("None");
    out += "\nContent:\n";
    out += platform::text::first_code_points(content.text, max_chars, max_chars);
    out += "\nExisting KnowledgeEntities in database:\n";
    // With nothing similar found this line is [], and the heading above it stays.
    out += composite_retrieval::retrieved_entities_to_json(similar).dump();
    return out;
}

// Runs in order: settings, request, chat call, then parsing of the reply. The first step to fail
// ends it with that step's error, so settings that can't be read mean no chat call is made.
asio::awaitable<Result<LLMEnrichmentResult>> DefaultPipelineServices::analyze_content(
    const types::TextContent& content, const std::vector<RetrievedEntity>& similar) const {
    auto settings = co_await types::SystemSettings::get_current(*db_);
    if (!settings) co_return std::unexpected(std::move(settings.error()));

    platform::openai::ChatRequest request;
    request.model = settings->processing_model;
    request.messages.push_back(platform::openai::ChatMessage::system(ingestion_system_prompt(*settings)));
    request.messages.push_back(
        platform::openai::ChatMessage::user(analysis_user_message(content, similar, enrichment_max_chars_)));
    request.response_format = platform::openai::JsonSchemaFormat{
        "content_analysis", "Structured analysis of the submitted content", analysis_json_schema(), true};

    auto answer = co_await openai_client_->chat(request);
    if (!answer) co_return std::unexpected(AppError(std::move(answer.error())));
    auto text = answer->first_content();
    // A reply without content and a reply that doesn't parse both end as llm_parsing errors, told
    // apart by message, while a failed chat call keeps the client's own error.
    if (!text) co_return std::unexpected(AppError::llm_parsing("No content found in LLM response"));
    auto analysis = LLMEnrichmentResult::read(*text);
    if (!analysis)
        co_return std::unexpected(
            AppError::llm_parsing("Failed to parse LLM response into analysis: " + analysis.error()));
    co_return std::move(*analysis);
}

}  // namespace ingestion_pipeline::pipeline
