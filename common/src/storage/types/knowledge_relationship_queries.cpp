/*
 * Stores and deletes the relates_to edges between knowledge entities. An edge carries its owner in
 * metadata.user_id, and both deletes repeat that owner in their WHERE clause. Storing decides
 * everything within one query, while deleting by id reads the edge first, so that a missing edge
 * and a foreign one give different errors.
 */
#include <boost/asio/awaitable.hpp>

#include <fmt/format.h>

#include "common/storage/db.hpp"
#include "common/storage/types/knowledge_relationship.hpp"
#include "common/storage/types/query_answer.hpp"

namespace common::storage::types {

namespace {

// Both ends must be entities of the edge's owner; otherwise the IF gives an empty list. RELATE
// onto an existing edge id would rewrite that edge's metadata, so an existing id is refused.
// (A block gives the value of its RETURN; a bare RELATE in it would give NONE.)
constexpr std::string_view kStoreRelationship = R"(
LET $from = type::thing('knowledge_entity', $in_id);
LET $to = type::thing('knowledge_entity', $out_id);
LET $edge = type::thing('relates_to', $id);
IF record::exists($edge) {
    THROW "Relationship already exists";
} ELSE IF $from.user_id = $user_id AND $to.user_id = $user_id {
    RETURN (RELATE $from -> $edge -> $to
        SET metadata.user_id = $user_id,
            metadata.source_id = $source_id,
            metadata.relationship_type = $relationship_type);
} ELSE { [] };
)";
// The three LETs give results 0 to 2, so the IF with the RELATE is number 3. Another LET before it
// moves this number.
constexpr std::size_t kRelateStatement = 3;

constexpr std::string_view kDeleteEdgesOfSource =
    "DELETE relates_to WHERE metadata.source_id = $source_id AND metadata.user_id = $user_id;";

// Reads the edge whoever owns it; delete_relationship_by_id compares the owner itself, to tell not
// found from not authorized.
constexpr std::string_view kSelectEdge = "SELECT * FROM type::thing('relates_to', $id);";

constexpr std::string_view kDeleteOwnEdge =
    "DELETE type::thing('relates_to', $id) WHERE metadata.user_id = $user_id;";

}  // namespace

// Three outcomes come back through the one IF result: a list with the new edge, an empty list when
// an end is missing or has another owner, and an error when the edge id is taken.
asio::awaitable<Result<void>> KnowledgeRelationship::store_relationship(const db::SurrealDbClient& db,
                                                                        KnowledgeRelationship relationship) {
    surreal::Object params{{"id", std::move(relationship.id)},
                           {"in_id", std::move(relationship.in)},
                           {"out_id", std::move(relationship.out)},
                           {"user_id", std::move(relationship.metadata.user_id)},
                           {"source_id", std::move(relationship.metadata.source_id)},
                           {"relationship_type", std::move(relationship.metadata.relationship_type)}};
    auto answer = co_await db.query(kStoreRelationship, std::move(params));
    auto created = take_all<KnowledgeRelationship>(answer, kRelateStatement);
    if (!created) co_return std::unexpected(std::move(created.error()));
    if (created->empty()) co_return std::unexpected(AppError::not_found("Relationship endpoint not found"));
    co_return Result<void>{};
}

asio::awaitable<Result<void>> KnowledgeRelationship::delete_relationships_by_source_id(const db::SurrealDbClient& db,
                                                                                       std::string source_id,
                                                                                       std::string user_id) {
    surreal::Object params{{"source_id", std::move(source_id)}, {"user_id", std::move(user_id)}};
    auto answer = co_await db.query(kDeleteEdgesOfSource, std::move(params));
    // No matching edge still counts as success, so the call can be repeated.
    co_return expect_ok(answer, 0);
}

asio::awaitable<Result<void>> KnowledgeRelationship::delete_relationship_by_id(const db::SurrealDbClient& db,
                                                                               std::string id, std::string user_id) {
    // Copied, as id is needed again for the error text and the delete.
    surreal::Object select_params{{"id", id}};
    auto found = co_await db.query(kSelectEdge, std::move(select_params));
    auto edge = take_one<KnowledgeRelationship>(found, 0);
    if (!edge) co_return std::unexpected(std::move(edge.error()));
    if (!*edge) co_return std::unexpected(AppError::not_found(fmt::format("Relationship {} not found", id)));
    if ((*edge)->metadata.user_id != user_id)
        co_return std::unexpected(AppError::auth("Not authorized to delete relationship"));

    surreal::Object delete_params{{"id", std::move(id)}, {"user_id", std::move(user_id)}};
    // The owner is tested again by the statement, since the edge could change between the two
    // queries. If it is gone by then, nothing is deleted and the result is still success.
    auto deleted = co_await db.query(kDeleteOwnEdge, std::move(delete_params));
    co_return expect_ok(deleted, 0);
}

}  // namespace common::storage::types
