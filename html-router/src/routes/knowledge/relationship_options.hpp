#pragma once
// The entities offered as targets of a new entity's relationships, and their order.

#include <optional>
#include <string>
#include <vector>

#include "common/storage/types/knowledge_entity.hpp"
#include "common/utils/template_engine.hpp"

namespace html_router::routes {

struct RelationshipOption {
    common::storage::types::KnowledgeEntity entity;
    std::optional<float> score;  // present exactly when suggested
    bool is_selected = false;
    bool is_suggested = false;
};

// Suggested first, then scored, then higher score; unscored by lower-cased name. Stable.
void sort_relationship_options(std::vector<RelationshipOption>& options);

// The selector's context: `relationship_options`, `relationship_type`, `suggestion_count`.
common::utils::template_engine::Value relationship_selector_data(const std::vector<RelationshipOption>& options,
                                                                 const std::string& relationship_type,
                                                                 std::size_t suggestion_count);

inline constexpr std::string_view kDefaultRelationshipType = "relates_to";

// The marker of hand-made things; an edge drawn by hand carries it followed by its origin's id.
inline constexpr std::string_view kManualSource = "manual::";

}  // namespace html_router::routes
