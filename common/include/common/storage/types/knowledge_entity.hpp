#pragma once
// KnowledgeEntity: one node of a user's knowledge graph in table `knowledge_entity` (a name, a
// description, a kind, an embedding). KnowledgeEntitySearchResult is one full-text hit on it.

#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/error.hpp"
#include "common/storage/types/embedding_model.hpp"
#include "common/storage/types/reembedding.hpp"
#include "common/storage/types/stored_object.hpp"
#include "platform/openai/client.hpp"

namespace common::storage::types {

enum class KnowledgeEntityType { Idea, Project, Document, Page, TextSnippet };
constexpr auto variant_names(KnowledgeEntityType) {
    using enum KnowledgeEntityType;
    return std::to_array<Variant<KnowledgeEntityType>>(
        {{Idea, "Idea"}, {Project, "Project"}, {Document, "Document"}, {Page, "Page"}, {TextSnippet, "TextSnippet"}});
}

// "Idea", "Project", "Document", "Page", "TextSnippet", for the entity forms' selectors.
std::array<std::string_view, 5> knowledge_entity_type_variants();

// Free text (a model's proposal, a form field, a stored spelling) to a type: the whole text,
// fully Unicode lower-cased and untrimmed, must be one of the five names; anything else is
// Document. The stored form is stricter: it reads the exact variant names only.
KnowledgeEntityType knowledge_entity_type_from(std::string_view text);

// The pieces that an entity and its search hit share, in their order.
template <class Owner>
constexpr auto knowledge_entity_head_fields() {
    return stored_object_fields<Owner>(field<FlexibleId>("source_id", &Owner::source_id),
                                       field("name", &Owner::name), field("description", &Owner::description),
                                       field("entity_type", &Owner::entity_type),
                                       field("metadata", &Owner::metadata));
}

struct KnowledgeEntitySearchResult;

struct KnowledgeEntity {
    std::string id;
    Timestamp created_at;
    Timestamp updated_at;
    std::string source_id;  // the TextContent it was drawn from, or the knowledge pages' marker
    std::string name;
    std::string description;
    KnowledgeEntityType entity_type = KnowledgeEntityType::Document;
    std::optional<nlohmann::json> metadata;  // an object, or absent
    std::vector<float> embedding;
    std::string user_id;

    static constexpr std::string_view table_name = "knowledge_entity";
    static constexpr auto fields() {
        return std::tuple_cat(knowledge_entity_head_fields<KnowledgeEntity>(),
                              // Listings leave the vector out; such a row reads with it empty.
                              std::tuple{field("embedding", &KnowledgeEntity::embedding).default_when_missing(),
                                         field<FlexibleId>("user_id", &KnowledgeEntity::user_id)});
    }
    bool operator==(const KnowledgeEntity&) const = default;

    // A fresh id and one reading of the clock for both timestamps; stores nothing.
    static KnowledgeEntity make(std::string source_id, std::string name, std::string description,
                                KnowledgeEntityType entity_type, std::optional<nlohmann::json> metadata,
                                std::vector<float> embedding, std::string user_id);

    // "name: …, description: …, type: …": what an entity's embedding is made from.
    static std::string embedding_input(std::string_view name, std::string_view description,
                                       KnowledgeEntityType entity_type);

    // The user's entities whose name or description matches the terms, best first, at most
    // `limit`, without embeddings. Highlights are HTML-escaped with <b>…</b> around matches.
    static asio::awaitable<Result<std::vector<KnowledgeEntitySearchResult>>> search(const db::SurrealDbClient& db,
                                                                                    std::string terms,
                                                                                    std::string user_id,
                                                                                    std::int64_t limit);

    // Deletes the user's entities drawn from this source; none is no error.
    static asio::awaitable<Result<void>> delete_by_source_id(const db::SurrealDbClient& db, std::string source_id,
                                                             std::string user_id);

    // Deletes the user's entity and every edge that leaves or reaches it, in one transaction;
    // a missing or foreign entity is NotFound "Entity not found" and nothing is deleted.
    static asio::awaitable<Result<void>> delete_with_edges(const db::SurrealDbClient& db, std::string id,
                                                           std::string user_id);

    // Stores a new entity whose vector was made with `embedded_with`; once the settings name
    // another model, nothing is stored (is_embedding_model_change).
    static asio::awaitable<Result<void>> store_embedded(const db::SurrealDbClient& db, const KnowledgeEntity& entity,
                                                        const EmbeddingModel& embedded_with);

    // New name, description and type with a fresh embedding made with the given model and
    // dimensions, on the caller's own entity only; a missing or foreign one is NotFound
    // "Entity not found". An embedding failure ends it before anything is written; once the
    // settings name another model, the write is refused (is_embedding_model_change).
    static asio::awaitable<Result<void>> patch(const db::SurrealDbClient& db, const platform::openai::Client& ai,
                                               std::string id, std::string user_id, std::string name,
                                               std::string description, KnowledgeEntityType entity_type,
                                               std::string embedding_model, std::uint32_t embedding_dimensions);

    // Stages a new embedding of every entity of every user; switch_embeddings puts them in force
    // (see reembedding.hpp).
    static asio::awaitable<Result<void>> update_all_embeddings(const db::SurrealDbClient& db,
                                                               const platform::openai::Client& ai,
                                                               std::string new_model, std::uint32_t new_dimensions,
                                                               ReembeddingOptions options = {});
};

struct KnowledgeEntitySearchResult {
    std::string id;
    Timestamp created_at;
    Timestamp updated_at;
    std::string source_id;
    std::string name;
    std::string description;
    KnowledgeEntityType entity_type = KnowledgeEntityType::Document;
    std::optional<nlohmann::json> metadata;
    std::string user_id;
    float score = 0;  // name score plus description score, a missing one counting 0
    std::optional<std::string> highlighted_name;
    std::optional<std::string> highlighted_description;

    static constexpr auto fields() {
        using R = KnowledgeEntitySearchResult;
        return std::tuple_cat(knowledge_entity_head_fields<R>(),
                              std::tuple{field<FlexibleId>("user_id", &R::user_id), field("score", &R::score),
                                         field("highlighted_name", &R::highlighted_name),
                                         field("highlighted_description", &R::highlighted_description)});
    }
    bool operator==(const KnowledgeEntitySearchResult&) const = default;
};

}  // namespace common::storage::types
