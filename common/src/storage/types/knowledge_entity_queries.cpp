/*
 * Runs the entity queries: full-text search, deletion by source or by id, storing and patching
 * with an embedding, and the staging of new embeddings. The deletes and the patch test the owner
 * inside the statement, so another user's entity is not touched. Writes that carry a vector also
 * bind the model it was made with, for a guard that stands ahead of the write in the same
 * transaction.
 */
#include <boost/asio/awaitable.hpp>

#include "common/storage/db.hpp"
#include "common/storage/types/embedding_model.hpp"
#include "common/storage/types/knowledge_entity.hpp"
#include "common/storage/types/query_answer.hpp"
#include "common/utils/embedding.hpp"
#include "search_with_highlights.hpp"

namespace common::storage::types {

namespace {

// The entity indexes keep no highlights, so their highlight columns are the plain texts; the
// marks are bound all the same, so a later index with highlights stays safe to print.
constexpr SearchQuery kSearchEntities{R"(
            SELECT
                id,
                created_at,
                updated_at,
                source_id,
                name,
                description,
                entity_type,
                metadata,
                user_id,
                search::highlight($match_open, $match_close, 0) AS highlighted_name,
                search::highlight($match_open, $match_close, 1) AS highlighted_description,
                (
                    IF search::score(0) != NONE THEN search::score(0) ELSE 0 END +
                    IF search::score(1) != NONE THEN search::score(1) ELSE 0 END
                ) AS score)",
                                       "knowledge_entity", "(name @0@ $terms OR description @1@ $terms)"};

// Edges are left alone here; those of the same source and owner go by
// KnowledgeRelationship::delete_relationships_by_source_id.
constexpr std::string_view kDeleteEntitiesOfSource =
    "DELETE type::table($table) WHERE source_id = $source_id AND user_id = $user_id;";

// The edges go with the entity: an edge to a missing entity would dangle in every listing.
constexpr std::string_view kDeleteEntityWithEdges = R"(
BEGIN TRANSACTION;
LET $entity = type::thing('knowledge_entity', $id);
IF $entity.user_id != $user_id { THROW "Entity not found"; };
DELETE relates_to WHERE in = $entity OR out = $entity;
DELETE $entity;
COMMIT TRANSACTION;
)";

// The guard and the UPDATE share one transaction, so a guard that fails also keeps the row as it
// was. RETURN AFTER hands back the changed row, and an empty result is how patch learns that no
// entity had this id and owner.
constexpr std::string_view kPatchEntity =
    "BEGIN TRANSACTION;\n" VELKA_EMBEDDING_MODEL_GUARD
    "UPDATE type::thing($table, $id) "
    "SET name = $name, description = $description, updated_at = $updated_at, entity_type = $entity_type, "
    "embedding = $embedding "
    "WHERE user_id = $user_id RETURN AFTER;\n"
    "COMMIT TRANSACTION;";
// Results count from 0 and BEGIN takes no place: the guard's is 0, the UPDATE's 1. A statement put
// ahead of the UPDATE moves this number.
constexpr std::size_t kPatchedEntity = 1;  // the UPDATE's result, after the model check's

// CREATE fails on an id that exists, where an UPSERT would overwrite the entity. RETURN NONE
// spares sending the content back, since store_embedded looks only at success.
constexpr std::string_view kStoreEmbedded = "BEGIN TRANSACTION;\n" VELKA_EMBEDDING_MODEL_GUARD
                                            "CREATE type::thing('knowledge_entity', $id) CONTENT $content RETURN NONE;\n"
                                            "COMMIT TRANSACTION;";

constexpr Highlight<KnowledgeEntitySearchResult> kHighlights[] = {&KnowledgeEntitySearchResult::highlighted_name,
                                                                   &KnowledgeEntitySearchResult::highlighted_description};

}  // namespace

// The digits in @0@ and @1@ tie the name and description matches to score(0) and score(1). A match
// in one field leaves the other score at NONE, which counts as 0: NONE for the name and 1.5 for
// the description give the row 1.5.
asio::awaitable<Result<std::vector<KnowledgeEntitySearchResult>>> KnowledgeEntity::search(const db::SurrealDbClient& db,
                                                                                          std::string terms,
                                                                                          std::string user_id,
                                                                                          std::int64_t limit) {
    co_return co_await search_with_highlights<KnowledgeEntitySearchResult>(db, kSearchEntities, std::move(terms),
                                                                            std::move(user_id), limit, kHighlights);
}

asio::awaitable<Result<void>> KnowledgeEntity::delete_by_source_id(const db::SurrealDbClient& db,
                                                                   std::string source_id, std::string user_id) {
    surreal::Object params{
        {"table", table_name}, {"source_id", std::move(source_id)}, {"user_id", std::move(user_id)}};
    auto answer = co_await db.query(kDeleteEntitiesOfSource, std::move(params));
    // Statement 0 is the only one. Finding nothing to delete is a success as well.
    co_return expect_ok(answer, 0);
}

// A missing entity has no user_id, so it fails the owner comparison just as another user's entity
// does, and both end as not found. The THROW cancels the transaction before an edge is deleted.
asio::awaitable<Result<void>> KnowledgeEntity::delete_with_edges(const db::SurrealDbClient& db, std::string id,
                                                                 std::string user_id) {
    surreal::Object params{{"id", std::move(id)}, {"user_id", std::move(user_id)}};
    auto answer = co_await db.query(std::string(kDeleteEntityWithEdges), std::move(params));
    auto done = expect_all_ok(answer);
    // The thrown text is the only sign of this case, so the words searched for have to match the
    // THROW in kDeleteEntityWithEdges. Other errors pass through unchanged.
    if (!done && done.error().kind() == AppError::Kind::Database &&
        done.error().debug().find("Entity not found") != std::string::npos)
        co_return std::unexpected(AppError::not_found("Entity not found"));
    co_return done;
}

asio::awaitable<Result<void>> KnowledgeEntity::store_embedded(const db::SurrealDbClient& db,
                                                              const KnowledgeEntity& entity,
                                                              const EmbeddingModel& embedded_with) {
    surreal::Object params{{"id", entity.id}, {"content", db::SurrealDbClient::content_of(to_stored(entity))}};
    bind_embedding_model(params, embedded_with);
    auto answer = co_await db.query(kStoreEmbedded, std::move(params));
    co_return expect_all_ok(answer);
}

// The embedding is requested before the transaction begins, so no transaction stays open during
// the slow call and a failed request leaves the entity untouched.
asio::awaitable<Result<void>> KnowledgeEntity::patch(const db::SurrealDbClient& db, const platform::openai::Client& ai,
                                                     std::string id, std::string user_id, std::string name,
                                                     std::string description, KnowledgeEntityType entity_type,
                                                     std::string embedding_model,
                                                     std::uint32_t embedding_dimensions) {
    // Has to come before params, which moves name and description away.
    auto input = embedding_input(name, description, entity_type);
    auto embedding =
        co_await utils::embedding::generate_embedding_with_params(ai, input, embedding_model, embedding_dimensions);
    if (!embedding) co_return std::unexpected(std::move(embedding.error()));

    surreal::Object params{{"table", table_name},
                           {"id", std::move(id)},
                           {"user_id", std::move(user_id)},
                           {"name", std::move(name)},
                           {"description", std::move(description)},
                           {"updated_at", serialize_datetime(utc_now())},
                           {"entity_type", variant_name(entity_type)},
                           {"embedding", ValueCodec<std::vector<float>>::write(*embedding)}};
    EmbeddingModel embedded_with;
    embedded_with.model = std::move(embedding_model);
    embedded_with.dimensions = embedding_dimensions;
    bind_embedding_model(params, embedded_with);
    auto answer = co_await db.query(kPatchEntity, std::move(params));
    // Checked before the UPDATE's own result is read: after a failed guard that result says just
    // that it was not executed, while this gives the guard's error.
    if (auto written = expect_all_ok(answer); !written) co_return written;
    auto updated = take_one<KnowledgeEntity>(answer, kPatchedEntity);
    if (!updated) co_return std::unexpected(std::move(updated.error()));
    // An unknown id and another user's entity look the same here.
    if (!*updated) co_return std::unexpected(AppError::not_found("Entity not found"));
    co_return Result<void>{};
}

asio::awaitable<Result<void>> KnowledgeEntity::update_all_embeddings(const db::SurrealDbClient& db,
                                                                     const platform::openai::Client& ai,
                                                                     std::string new_model,
                                                                     std::uint32_t new_dimensions,
                                                                     ReembeddingOptions options) {
    // Only stages the new vectors; the entities keep their old ones until switch_embeddings runs.
    co_return co_await stage_embeddings(db, ai, ReembeddingTable::Entities, std::move(new_model), new_dimensions,
                                        options);
}

}  // namespace common::storage::types
