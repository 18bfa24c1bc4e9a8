/*
 * Turns decoded form pairs into the parameter structs of the entity handlers, or into an error
 * text for the first field that does not fit. Both parsers walk the pairs in order, reject unknown
 * keys and gather the relationship ids under either of two spellings. Creating an entity requires
 * a name and a type, while the suggestion form may leave every field out, since it describes an
 * entity still being written.
 */
#include "html_router/routes/knowledge/forms.hpp"

#include <string_view>

#include "routes/page_context.hpp"

namespace html_router::routes {
namespace {

std::optional<std::string> trimmed_or_none(std::string_view text) {
    auto value = trimmed(text);
    if (value.empty()) return std::nullopt;
    return value;
}

// Both the plain name and the bracketed array spelling are accepted, and a form may mix them; the
// ids land in one list in the order sent.
bool is_relationship_ids(std::string_view name) { return name == "relationship_ids" || name == "relationship_ids[]"; }

// Blank ids are dropped here, but repeats are kept; create_knowledge_entity removes those.
void add_relationship_id(std::vector<std::string>& ids, std::string_view value) {
    auto id = trimmed(value);
    if (!id.empty()) ids.push_back(std::move(id));
}

}  // namespace

std::expected<CreateKnowledgeEntityParams, std::string> CreateKnowledgeEntityParams::from_form_pairs(
    const std::vector<http::FormPair>& pairs) {
    static constexpr std::string_view kKeys[] = {"name",          "entity_type",      "description",
                                                 "relationship_type", "relationship_ids", "relationship_ids[]"};
    CreateKnowledgeEntityParams params;
    // Optionals tell a field that was sent empty from one that was not sent. An empty name passes
    // this parser and is turned down later by create_knowledge_entity.
    std::optional<std::string> name, entity_type, relationship_type;
    for (const auto& [key, value] : pairs) {
        if (key == "name" || key == "entity_type") {
            auto& slot = key == "name" ? name : entity_type;
            // Name and type may occur once. Description and relationship type may repeat, and the
            // last value wins.
            if (slot) return std::unexpected(http::duplicate_field(key));
            slot = value;
        } else if (key == "description") {
            params.description = value;
        } else if (key == "relationship_type") {
            relationship_type = value;
        } else if (is_relationship_ids(key)) {
            add_relationship_id(params.relationship_ids, value);
        } else {
            return std::unexpected(http::unknown_field(key, kKeys));
        }
    }
    if (!name) return std::unexpected(http::missing_field("name"));
    if (!entity_type) return std::unexpected(http::missing_field("entity_type"));
    params.name = std::move(*name);
    params.entity_type = std::move(*entity_type);
    // Trimmed after the loop, so a blank last value leaves the type unset even if an earlier one
    // had text.
    if (relationship_type) params.relationship_type = trimmed_or_none(*relationship_type);
    return params;
}

std::expected<RelationshipSuggestionParams, std::string> RelationshipSuggestionParams::from_form_pairs(
    const std::vector<http::FormPair>& pairs) {
    static constexpr std::string_view kKeys[] = {"name",        "description",      "relationship_type",
                                                 "entity_type", "relationship_ids", "relationship_ids[]"};
    RelationshipSuggestionParams params;
    for (const auto& [key, value] : pairs) {
        if (key == "name") {
            if (params.name) return std::unexpected(http::duplicate_field(key));
            params.name = trimmed_or_none(value);
        } else if (key == "description") {
            params.description = trimmed_or_none(value);
        } else if (key == "relationship_type") {
            params.relationship_type = trimmed_or_none(value);
        } else if (key == "entity_type") {
            // A known field whose value is not kept. Without this branch a form that includes it
            // would fail as having an unknown field.
            continue;
        } else if (is_relationship_ids(key)) {
            add_relationship_id(params.relationship_ids, value);
        } else {
            return std::unexpected(http::unknown_field(key, kKeys));
        }
    }
    return params;
}

}  // namespace html_router::routes
