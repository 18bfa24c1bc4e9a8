#pragma once
// The form and query records of the knowledge routes, each read by platform::http::Form or Query before
// its handler runs (refusals are plain text with their status). Field order is the reading order of
// the missing-field checks.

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

struct KnowledgeFilterParams {
    std::optional<std::string> entity_type;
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
    static constexpr std::array fields{
        FormField<PatchKnowledgeEntityParams>{"id", &PatchKnowledgeEntityParams::id},
        FormField<PatchKnowledgeEntityParams>{"name", &PatchKnowledgeEntityParams::name},
        FormField<PatchKnowledgeEntityParams>{"entity_type", &PatchKnowledgeEntityParams::entity_type},
        FormField<PatchKnowledgeEntityParams>{"description", &PatchKnowledgeEntityParams::description}};
};

struct SaveRelationshipParams {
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
    static std::expected<CreateKnowledgeEntityParams, std::string> from_form_pairs(const std::vector<http::FormPair>& pairs);
};

// Read by its own reader; `entity_type` is accepted and dropped (the whole entity form is posted).
struct RelationshipSuggestionParams {
    std::optional<std::string> name;
    std::optional<std::string> description;
    std::optional<std::string> relationship_type;
    std::vector<std::string> relationship_ids;
    static std::expected<RelationshipSuggestionParams, std::string> from_form_pairs(
        const std::vector<http::FormPair>& pairs);
};

}  // namespace html_router::routes
