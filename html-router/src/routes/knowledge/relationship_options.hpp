#pragma once
// The entities offered as targets of a new entity's relationships, and their order.

#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/storage/types/knowledge_entity.hpp"
#include "common/utils/template_engine.hpp"
#include "composite_retrieval/retrieved.hpp"

namespace html_router::routes {

struct RelationshipOption {
    common::storage::types::KnowledgeEntity entity;
    std::optional<float> score;  // present exactly when suggested
    bool is_selected = false;
    bool is_suggested = false;
};

// Suggested first, then scored, then higher score; unscored by lower-cased name. Stable.
void sort_relationship_options(std::vector<RelationshipOption>& options);

inline constexpr std::size_t kMaxSuggestions = 10;
inline constexpr float kMinSuggestionScore = 0.5f;

// The retrieved entities worth suggesting, by id with their scores: in retrieval order the first
// kMaxSuggestions that are among `known` (the user's entities) and score at least
// kMinSuggestionScore.
std::unordered_map<std::string, float> pick_suggestions(
    const std::vector<composite_retrieval::RetrievedEntity>& found,
    const std::unordered_map<std::string, common::storage::types::KnowledgeEntity>& known);

// Every known entity as an option in selector order: ticked when sent ticked or suggested.
std::vector<RelationshipOption> relationship_options(
    std::unordered_map<std::string, common::storage::types::KnowledgeEntity> known,
    const std::unordered_set<std::string>& ticked, const std::unordered_map<std::string, float>& suggested);

// The selector's context: `relationship_options`, `relationship_type`, `suggestion_count`.
common::utils::template_engine::Value relationship_selector_data(const std::vector<RelationshipOption>& options,
                                                                 const std::string& relationship_type,
                                                                 std::size_t suggestion_count);

inline constexpr std::string_view kDefaultRelationshipType = "relates_to";

// The marker of hand-made things; an edge drawn by hand carries it followed by its origin's id.
inline constexpr std::string_view kManualSource = "manual::";

}  // namespace html_router::routes
