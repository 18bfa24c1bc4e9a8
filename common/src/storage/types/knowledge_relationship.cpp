/*
 * Builds an edge record in memory under a fresh random UUID. Nothing is checked here: whether both
 * ends exist and belong to the user is settled when KnowledgeRelationship::store_relationship
 * writes the edge.
 */
#include "common/storage/types/knowledge_relationship.hpp"

namespace common::storage::types {

KnowledgeRelationship KnowledgeRelationship::make(std::string in, std::string out, std::string user_id,
                                                  std::string source_id, std::string relationship_type) {
    return KnowledgeRelationship{.id = new_uuid_v4(),
                                 .in = std::move(in),
                                 .out = std::move(out),
                                 .metadata = {.user_id = std::move(user_id),
                                              .source_id = std::move(source_id),
                                              .relationship_type = std::move(relationship_type)}};
}

}  // namespace common::storage::types
