/*
 * Maps posted form fields and query parameters onto plain structs. In most records a constexpr
 * `fields` array pairs an input name with a pointer to the member that receives it; the two
 * records with from_form_pairs are built from the raw name and value pairs instead. A member left
 * out of its array still compiles but keeps its default, so add both together. A std::optional
 * member can tell an absent input from an empty one, which a plain string cannot. The tables say
 * nothing about what a value means, so such checks belong to the code that receives the record.
 */
#pragma once
// The form and query records of the page routes, one per route that takes input, each read by
// platform::http::Form or Query before its handler runs (refusals are plain text with their
// status). Field order is the reading order of the missing-field checks.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "platform/http/server/form.hpp"

namespace html_router::routes {

namespace http = platform::http;
using http::FormField;

struct ChatMessageForm {
    std::string content;
    // The table has to follow the members: its initialiser is compiled while the struct is still
    // incomplete and can name only members declared above it.
    static constexpr std::array fields{FormField<ChatMessageForm>{"content", &ChatMessageForm::content}};
};

struct ChatTitleForm {
    std::string title;
    static constexpr std::array fields{FormField<ChatTitleForm>{"title", &ChatTitleForm::title}};
};

struct NewChatFromAnswerParams {
    std::string user_query;
    std::string llm_response;
    std::vector<std::string> references;
    // Text and list members share one table because the entry type depends on the record, not on
    // the member; std::array can deduce its element type only when the entries agree.
    static constexpr std::array fields{
        FormField<NewChatFromAnswerParams>{"user_query", &NewChatFromAnswerParams::user_query},
        FormField<NewChatFromAnswerParams>{"llm_response", &NewChatFromAnswerParams::llm_response},
        FormField<NewChatFromAnswerParams>{"references", &NewChatFromAnswerParams::references}};
};

struct ResponseStreamQuery {
    std::string message_id;
    static constexpr std::array fields{FormField<ResponseStreamQuery>{"message_id", &ResponseStreamQuery::message_id}};
};

// Has the same shape as ChatTitleForm but cannot borrow its table, since the entries are typed by
// the record whose member they point to.
struct ScratchpadTitleForm {
    std::string title;
    static constexpr std::array fields{FormField<ScratchpadTitleForm>{"title", &ScratchpadTitleForm::title}};
};

struct AutoSaveForm {
    std::string content;
    static constexpr std::array fields{FormField<AutoSaveForm>{"content", &AutoSaveForm::content}};
};

struct EditTitleQuery {
    // Three states: absent, false and true. Test for a value before reading it, because an
    // optional holding false still converts to true in a condition.
    std::optional<bool> edit_title;
    static constexpr std::array fields{FormField<EditTitleQuery>{"edit_title", &EditTitleQuery::edit_title}};
};

struct TaskStatusQuery {
    std::string task_id;
    static constexpr std::array fields{FormField<TaskStatusQuery>{"task_id", &TaskStatusQuery::task_id}};
};

struct PatchTextContentParams {
    std::string context;
    std::string category;
    std::string text;
    static constexpr std::array fields{FormField<PatchTextContentParams>{"context", &PatchTextContentParams::context},
                                       FormField<PatchTextContentParams>{"category", &PatchTextContentParams::category},
                                       FormField<PatchTextContentParams>{"text", &PatchTextContentParams::text}};
};

struct ContentFilterParams {
    std::optional<std::string> category;
    // Unsigned, so a negative page cannot be held, but 0 and numbers past the last page can; the
    // code that uses the page has to settle the range.
    std::optional<std::uint64_t> page;
    static constexpr std::array fields{FormField<ContentFilterParams>{"category", &ContentFilterParams::category},
                                       FormField<ContentFilterParams>{"page", &ContentFilterParams::page}};
};

struct KnowledgeFilterParams {
    std::optional<std::string> entity_type;
    // The input name differs from the plain `category` of ContentFilterParams, so a link or form
    // for one page does not fill the filter of the other.
    std::optional<std::string> content_category;
    std::optional<std::uint64_t> page;
    static constexpr std::array fields{
        FormField<KnowledgeFilterParams>{"entity_type", &KnowledgeFilterParams::entity_type},
        FormField<KnowledgeFilterParams>{"content_category", &KnowledgeFilterParams::content_category},
        FormField<KnowledgeFilterParams>{"page", &KnowledgeFilterParams::page}};
};

struct PatchKnowledgeEntityParams {
    std::string id;
    std::string name;
    std::string entity_type;
    std::string description;
    // The order matters when several inputs are missing: with name and description both absent,
    // name is met first.
    static constexpr std::array fields{
        FormField<PatchKnowledgeEntityParams>{"id", &PatchKnowledgeEntityParams::id},
        FormField<PatchKnowledgeEntityParams>{"name", &PatchKnowledgeEntityParams::name},
        FormField<PatchKnowledgeEntityParams>{"entity_type", &PatchKnowledgeEntityParams::entity_type},
        FormField<PatchKnowledgeEntityParams>{"description", &PatchKnowledgeEntityParams::description}};
};

struct SaveRelationshipParams {
    // The trailing underscore is part of the input name too, so the page must post `in_`, while
    // the other end is posted as plain `out`.
    std::string in_;
    std::string out;
    std::string relationship_type;
    static constexpr std::array fields{
        FormField<SaveRelationshipParams>{"in_", &SaveRelationshipParams::in_},
        FormField<SaveRelationshipParams>{"out", &SaveRelationshipParams::out},
        FormField<SaveRelationshipParams>{"relationship_type", &SaveRelationshipParams::relationship_type}};
};

// Read by its own reader: repeated `relationship_ids` (or `relationship_ids[]`) collect a list.
struct CreateKnowledgeEntityParams {
    std::string name;
    std::string entity_type;
    std::string description;
    std::optional<std::string> relationship_type;
    std::vector<std::string> relationship_ids;
    // Without a `fields` table a new member needs its own handling in this reader. Two
    // relationship_ids pairs give a list of two entries; a refusal comes back as text in place of
    // the record.
    static std::expected<CreateKnowledgeEntityParams, std::string> from_form_pairs(const std::vector<http::FormPair>& pairs);
};

// Read by its own reader; `entity_type` is accepted and dropped (the whole entity form is posted).
struct RelationshipSuggestionParams {
    // Optional here although CreateKnowledgeEntityParams has plain strings for name and
    // description, so a form that is only partly filled in can still be represented.
    std::optional<std::string> name;
    std::optional<std::string> description;
    std::optional<std::string> relationship_type;
    std::vector<std::string> relationship_ids;
    static std::expected<RelationshipSuggestionParams, std::string> from_form_pairs(
        const std::vector<http::FormPair>& pairs);
};

struct SearchParams {
    std::optional<std::string> query;
    // The explicit kind makes a blank query count as none, so the handler has one case for "no
    // search" whether the input was blank or absent.
    static constexpr std::array fields{
        FormField<SearchParams>{"query", &SearchParams::query, http::FieldKind::OptionalTextBlankAsNone}};
};

struct SignInParams {
    std::string email;
    std::string password;
    // Text rather than bool: a browser sends a ticked checkbox as its value, "on" unless the page
    // sets another, and sends nothing for an unticked one. The optional holds both cases.
    std::optional<std::string> remember_me;
    static constexpr std::array fields{FormField<SignInParams>{"email", &SignInParams::email},
                                       FormField<SignInParams>{"password", &SignInParams::password},
                                       FormField<SignInParams>{"remember_me", &SignInParams::remember_me}};
};

struct SignupParams {
    std::string email;
    std::string password;
    std::string timezone;
    static constexpr std::array fields{FormField<SignupParams>{"email", &SignupParams::email},
                                       FormField<SignupParams>{"password", &SignupParams::password},
                                       FormField<SignupParams>{"timezone", &SignupParams::timezone}};
};

struct TimezoneForm {
    std::string timezone;
    static constexpr std::array fields{FormField<TimezoneForm>{"timezone", &TimezoneForm::timezone}};
};

// Carries both passwords as posted; comparing the old one with the account is left to the code
// that receives the record.
struct ChangePasswordParams {
    std::string old_password;
    std::string new_password;
    static constexpr std::array fields{
        FormField<ChangePasswordParams>{"old_password", &ChangePasswordParams::old_password},
        FormField<ChangePasswordParams>{"new_password", &ChangePasswordParams::new_password}};
};

struct RegistrationToggleInput {
    // The initialiser matters because a plain bool has no value of its own: a default-made record
    // reads as closed, not as an indeterminate value.
    bool registration_open = false;
    static constexpr std::array fields{
        FormField<RegistrationToggleInput>{"registration_open", &RegistrationToggleInput::registration_open}};
};

struct ModelSettingsInput {
    std::string query_model;
    std::string processing_model;
    std::string image_processing_model;
    std::string voice_processing_model;
    std::string embedding_model;
    // The same width as the dimensions parameter of run_reembedding_task, so a value reaches it
    // without narrowing. Being optional, it keeps "not given" apart from 0.
    std::optional<std::uint32_t> embedding_dimensions;
    static constexpr std::array fields{
        FormField<ModelSettingsInput>{"query_model", &ModelSettingsInput::query_model},
        FormField<ModelSettingsInput>{"processing_model", &ModelSettingsInput::processing_model},
        FormField<ModelSettingsInput>{"image_processing_model", &ModelSettingsInput::image_processing_model},
        FormField<ModelSettingsInput>{"voice_processing_model", &ModelSettingsInput::voice_processing_model},
        FormField<ModelSettingsInput>{"embedding_model", &ModelSettingsInput::embedding_model},
        FormField<ModelSettingsInput>{"embedding_dimensions", &ModelSettingsInput::embedding_dimensions}};
};

// The query, ingestion and image prompts have a record each, so a form that posts one carries
// nothing about the other two.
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
