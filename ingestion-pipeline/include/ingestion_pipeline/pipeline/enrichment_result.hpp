#pragma once
// The language model's enrichment answer: proposed entities under keys of its choosing and
// relationships between keys or ids of existing entities; the "content_analysis" schema it must
// follow, the strict reading of its text, and its conversion into graph records.

#include <boost/asio/awaitable.hpp>

#include <nlohmann/json.hpp>

#include <expected>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "common/storage/db.hpp"
#include "common/storage/types/embedding_model.hpp"
#include "common/storage/types/knowledge_entity.hpp"
#include "common/storage/types/knowledge_relationship.hpp"
#include "platform/openai/client.hpp"

namespace ingestion_pipeline::pipeline {

namespace asio = boost::asio;
using common::AppError;
using common::Result;

struct LLMKnowledgeEntity {
    std::string key;
    std::string name;
    std::string description;
    std::string entity_type;
    bool operator==(const LLMKnowledgeEntity&) const = default;
};

struct LLMRelationship {
    std::string type;
    std::string source;
    std::string target;
    bool operator==(const LLMRelationship&) const = default;
};

// The key -> id table of one conversion. Keys compare byte for byte.
class GraphMapper {
public:
    // A fresh UUID v4 under the key, replacing an earlier one.
    std::string assign_id(const std::string& key);
    // GraphMapper "Key '{key}' not found in map."
    Result<std::string> get_id(const std::string& key) const;
    // The key itself, lower-case hyphenated, when it is a UUID; else the map's id; else
    // GraphMapper "Key '{key}' is not a valid UUID and was not found in the map."
    Result<std::string> get_or_parse_id(const std::string& key) const;
    bool holds_id(const std::string& id) const;

private:
    std::unordered_map<std::string, std::string> ids_;
};

// 32 hex digits, 8-4-4-4-12, {8-4-4-4-12} or urn:uuid:8-4-4-4-12, either case; gives the
// lower-case hyphenated form.
std::optional<std::string> parse_uuid(std::string_view text);

struct GraphRecords {
    std::vector<common::storage::types::KnowledgeEntity> entities;
    std::vector<common::storage::types::KnowledgeRelationship> relationships;
    common::storage::types::EmbeddingModel embedded_with;  // of the entities' vectors
};

struct LLMEnrichmentResult {
    std::vector<LLMKnowledgeEntity> knowledge_entities;
    std::vector<LLMRelationship> relationships;
    bool operator==(const LLMEnrichmentResult&) const = default;

    // The answer text as exactly one JSON object of the schema's shape; the failure describes
    // what was wrong.
    static std::expected<LLMEnrichmentResult, std::string> read(std::string_view text);

    // One id per distinct key.
    GraphMapper create_mapper() const;

    // One entity per distinct key (the first proposal of a key; later ones are merged into it),
    // embedded with at most `concurrency` requests in flight, in the order they finish; then
    // the relationships. A relationship end that is an id is kept only when it names an entity
    // of this answer or one of `known_ids` (the similar entities shown to the model); otherwise
    // the edge is dropped with a WARN. A key that names nothing fails the conversion.
    asio::awaitable<Result<GraphRecords>> to_database_entities(std::string source_id, std::string user_id,
                                                                const std::set<std::string>& known_ids,
                                                                const platform::openai::Client& client,
                                                                const common::storage::db::SurrealDbClient& db,
                                                                std::size_t concurrency) const;

    // Synchronous second half of the conversion.
    Result<std::vector<common::storage::types::KnowledgeRelationship>> build_relationships(
        const std::string& source_id, const std::string& user_id, const GraphMapper& mapper,
        const std::set<std::string>& known_ids) const;
};

// The "content_analysis" schema, keys in their fixed order.
nlohmann::ordered_json analysis_json_schema();

}  // namespace ingestion_pipeline::pipeline
