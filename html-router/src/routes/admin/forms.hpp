/*
 * Describes the bodies of the administration saves as plain structs, each with a constexpr table
 * that ties a form key to a member. The form reader works from that table, so a member without an
 * entry would not be filled. The handlers then take the filled record as http::Form and copy or
 * move its values into the settings.
 */
#pragma once
// The form and query records of the admin routes, each read by platform::http::Form or Query before
// its handler runs (refusals are plain text with their status). Field order is the reading order of
// the missing-field checks.

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/http/server/form.hpp"

namespace html_router::routes {

namespace http = platform::http;
using http::FormField;

struct RegistrationToggleInput {
    bool registration_open = false;
    // The array length is deduced from the entries, so a further member needs one more entry and
    // no count.
    static constexpr std::array fields{
        FormField<RegistrationToggleInput>{"registration_open", &RegistrationToggleInput::registration_open}};
};

struct ModelSettingsInput {
    std::string query_model;
    std::string processing_model;
    std::string image_processing_model;
    std::string voice_processing_model;
    std::string embedding_model;
    // Empty is distinct from 0 here: update_model_settings refuses 0, but fills an empty value
    // from the waiting change or from the current settings.
    std::optional<std::uint32_t> embedding_dimensions;
    static constexpr std::array fields{
        FormField<ModelSettingsInput>{"query_model", &ModelSettingsInput::query_model},
        FormField<ModelSettingsInput>{"processing_model", &ModelSettingsInput::processing_model},
        FormField<ModelSettingsInput>{"image_processing_model", &ModelSettingsInput::image_processing_model},
        FormField<ModelSettingsInput>{"voice_processing_model", &ModelSettingsInput::voice_processing_model},
        FormField<ModelSettingsInput>{"embedding_model", &ModelSettingsInput::embedding_model},
        FormField<ModelSettingsInput>{"embedding_dimensions", &ModelSettingsInput::embedding_dimensions}};
};

// patch_query_prompt moves this text out of the form, so the record is spent after that call.
struct QueryPromptUpdateInput {
    std::string query_system_prompt;
    static constexpr std::array fields{
        FormField<QueryPromptUpdateInput>{"query_system_prompt", &QueryPromptUpdateInput::query_system_prompt}};
};

struct IngestionPromptUpdateInput {
    std::string ingestion_system_prompt;
    static constexpr std::array fields{FormField<IngestionPromptUpdateInput>{
        "ingestion_system_prompt", &IngestionPromptUpdateInput::ingestion_system_prompt}};
};

struct ImagePromptUpdateInput {
    std::string image_processing_prompt;
    static constexpr std::array fields{
        FormField<ImagePromptUpdateInput>{"image_processing_prompt", &ImagePromptUpdateInput::image_processing_prompt}};
};

}  // namespace html_router::routes
