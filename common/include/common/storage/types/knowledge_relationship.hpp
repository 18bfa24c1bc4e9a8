#pragma once
// KnowledgeRelationship: a directed, typed edge of table `relates_to` from one knowledge entity
// (`in`) to another (`out`). It has no timestamps and is not a StoredObject: statements of its
// own write and delete it. Ids read back as bare keys, equal to the entities' ids.

#include <boost/asio/awaitable.hpp>

#include <string>
#include <tuple>

#include "common/error.hpp"
#include "common/storage/types/stored_object.hpp"

namespace common::storage::db {
class SurrealDbClient;
}

namespace common::storage::types {

namespace asio = boost::asio;

struct RelationshipMetadata {
    std::string user_id;
    std::string source_id;          // the TextContent it was drawn from, or the pages' marker
    std::string relationship_type;  // free text, as the model or the user gave it

    static constexpr auto fields() {
        return std::tuple{field<FlexibleId>("user_id", &RelationshipMetadata::user_id),
                          field<FlexibleId>("source_id", &RelationshipMetadata::source_id),
                          field("relationship_type", &RelationshipMetadata::relationship_type)};
    }
    bool operator==(const RelationshipMetadata&) const = default;
};

struct KnowledgeRelationship {
    std::string id;
    std::string in;   // the entity the edge leaves
    std::string out;  // the entity it points to
    RelationshipMetadata metadata;

    static constexpr auto fields() {
        return std::tuple{id_field<KnowledgeRelationship>(), field<FlexibleId>("in", &KnowledgeRelationship::in),
                          field<FlexibleId>("out", &KnowledgeRelationship::out),
                          field("metadata", &KnowledgeRelationship::metadata)};
    }
    bool operator==(const KnowledgeRelationship&) const = default;

    // A fresh id; stores nothing.
    static KnowledgeRelationship make(std::string in, std::string out, std::string user_id, std::string source_id,
                                      std::string relationship_type);

    // Creates the edge under its id. Both ends must be entities of the edge's owner
    // (metadata.user_id); otherwise nothing is written and the answer is NotFound
    // "Relationship endpoint not found". An existing edge id is refused as AppError::Database,
    // and that edge stays as it was.
    static asio::awaitable<Result<void>> store_relationship(const db::SurrealDbClient& db,
                                                            KnowledgeRelationship relationship);

    // Deletes the user's edges drawn from this source; none is no error.
    static asio::awaitable<Result<void>> delete_relationships_by_source_id(const db::SurrealDbClient& db,
                                                                           std::string source_id,
                                                                           std::string user_id);

    // Deletes one edge of the user's: NotFound "Relationship {id} not found" when there is no
    // such edge, Auth "Not authorized to delete relationship" when it is another user's.
    static asio::awaitable<Result<void>> delete_relationship_by_id(const db::SurrealDbClient& db, std::string id,
                                                                   std::string user_id);
};

}  // namespace common::storage::types
