#include <algorithm>
#include <unordered_set>

#include "composite_retrieval/graph.hpp"
#include "composite_retrieval/vector.hpp"
#include "records/records_without_embedding.hpp"
#include "common/storage/types/knowledge_relationship.hpp"

namespace composite_retrieval::graph {
namespace {

namespace types = common::storage::types;
namespace surreal = platform::surreal;

// The entity's own edges, both ways, reached through its graph links: a filter on in OR out
// would scan the whole edge table. A self-loop is met from both ends, hence the distinct; the
// order by id is the order the edges of a user are listed in.
constexpr std::string_view kEdgesOfEntity =
    "SELECT * FROM array::distinct(type::thing('knowledge_entity', $entity_id)<->relates_to) "
    "WHERE metadata.user_id = $user_id ORDER BY id";
// The sources' records by the source index, then the owner's: with both in one WHERE the engine
// walks every row of the user by the user's index instead.
template <class T>
const std::string& records_of_sources_statement() {
    static const std::string text = "SELECT * FROM (SELECT " + records::fields_without_embedding<T>() +
                                    " FROM type::table($table) WHERE source_id IN $source_ids) WHERE user_id = $user_id";
    return text;
}

// The other end of every edge, each once, in the order first met, without the entity itself.
std::vector<std::string> neighbour_ids(const std::vector<types::KnowledgeRelationship>& edges,
                                       const std::string& entity_id) {
    std::vector<std::string> ids;
    std::unordered_set<std::string> met;
    auto meet = [&](const std::string& id) {
        if (met.insert(id).second) ids.push_back(id);
    };
    for (const auto& edge : edges) {
        if (edge.in == entity_id) meet(edge.out);
        else if (edge.out == entity_id) meet(edge.in);
        else {
            meet(edge.in);
            meet(edge.out);
        }
    }
    std::erase(ids, entity_id);
    return ids;
}

}  // namespace

asio::awaitable<Result<std::vector<KnowledgeEntity>>> find_neighbor_entities(const SurrealDbClient& db,
                                                                             std::string entity_id,
                                                                             std::string user_id, std::size_t limit) {
    surreal::Object params;
    params.append("entity_id", entity_id);
    params.append("user_id", user_id);
    auto answer = co_await db.query(kEdgesOfEntity, std::move(params));
    auto edges = types::take_all<types::KnowledgeRelationship>(answer, 0);
    if (!edges) co_return std::unexpected(std::move(edges.error()));
    auto ids = neighbour_ids(*edges, entity_id);
    if (ids.empty()) co_return std::vector<KnowledgeEntity>{};
    if (limit != 0 && ids.size() > limit) ids.resize(limit);

    auto loaded = co_await records::load_owned_by_id<KnowledgeEntity>(db, KnowledgeEntity::table_name, ids, user_id);
    if (!loaded) co_return std::unexpected(std::move(loaded.error()));
    auto& by_id = *loaded;

    std::vector<KnowledgeEntity> out;
    for (const auto& id : ids) {
        if (limit != 0 && out.size() >= limit) break;
        auto found = by_id.find(id);
        if (found == by_id.end()) continue;
        out.push_back(std::move(found->second));
        by_id.erase(found);
    }
    co_return out;
}

template <class T>
asio::awaitable<Result<std::vector<T>>> find_entities_by_source_ids(std::vector<std::string> source_ids,
                                                                    std::string_view table, std::string user_id,
                                                                    const SurrealDbClient& db) {
    surreal::Array sources;
    sources.reserve(source_ids.size());
    for (auto& id : source_ids) sources.emplace_back(std::move(id));
    surreal::Object params;
    params.append("table", std::string(table));
    params.append("source_ids", std::move(sources));
    params.append("user_id", std::move(user_id));
    auto answer = co_await db.query(records_of_sources_statement<T>(), std::move(params));
    co_return records::take_without_embedding<T>(answer, 0);
}

template asio::awaitable<Result<std::vector<KnowledgeEntity>>> find_entities_by_source_ids<KnowledgeEntity>(
    std::vector<std::string>, std::string_view, std::string, const SurrealDbClient&);
template asio::awaitable<Result<std::vector<TextChunk>>> find_entities_by_source_ids<TextChunk>(
    std::vector<std::string>, std::string_view, std::string, const SurrealDbClient&);

}  // namespace composite_retrieval::graph
