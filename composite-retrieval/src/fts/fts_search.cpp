#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>

#include "common/storage/types/full_text_side.hpp"
#include "composite_retrieval/fts.hpp"
#include "platform/log/log.hpp"
#include "records/records_without_embedding.hpp"

namespace composite_retrieval::fts {
namespace {

namespace types = common::storage::types;
namespace surreal = platform::surreal;
using common::AppError;

constexpr std::string_view kTarget = "composite_retrieval::fts";

struct FtsScoreRow {
    std::string id;
    std::optional<double> fts_score;

    static constexpr auto fields() {
        return std::tuple{types::id_field<FtsScoreRow>(), types::field("fts_score", &FtsScoreRow::fts_score)};
    }
};

struct FtsConfig {
    std::string_view filter;
    std::string_view score;
    std::vector<std::string_view> fields;  // in the order of their match references
};

std::optional<FtsConfig> config_of(std::string_view table) {
    if (table == "text_chunk")
        return FtsConfig{"(chunk @0@ $terms)", "IF search::score(0) != NONE THEN search::score(0) ELSE 0 END",
                         {"chunk"}};
    if (table == "knowledge_entity")
        return FtsConfig{"(name @0@ $terms OR description @1@ $terms)",
                         "(IF search::score(0) != NONE THEN search::score(0) ELSE 0 END) + "
                         "(IF search::score(1) != NONE THEN search::score(1) ELSE 0 END)",
                         {"name", "description"}};
    return std::nullopt;
}

// Either side answers a list of score lists. Every user's matches: one list, the owner's kept, best
// first, cut to the limit. The user's rows: one list per field, merged here. With one match and the
// owner after it, the engine walks the user's index alone; under an OR of fields it also walks every
// field's full-text index, and made to walk the user's index (WITH INDEX) it scans the table.
std::string score_query(std::string_view table, const FtsConfig& config) {
    const auto every_match =
        fmt::format("[(SELECT id, fts_score FROM (SELECT id, user_id, {} AS fts_score FROM {} WHERE {}) "
                    "WHERE user_id = $user_id ORDER BY fts_score DESC, id LIMIT $limit)]",
                    config.score, table, config.filter);
    std::string own_rows = "[";
    for (std::size_t i = 0; i < config.fields.size(); ++i) {
        if (i) own_rows += ", ";
        // One field alone can be cut by the engine; summed fields only once merged.
        own_rows += fmt::format(
            "(SELECT id, IF search::score(0) != NONE THEN search::score(0) ELSE 0 END AS fts_score FROM {} "
            "WHERE {} @0@ $terms AND user_id = $user_id{})",
            table, config.fields[i],
            config.fields.size() == 1 ? " ORDER BY fts_score DESC, id LIMIT $limit" : "");
    }
    own_rows += "]";
    return types::full_text_side_query(table, config.filter, every_match, own_rows);
}

struct Scored {
    std::string id;
    double score = 0;
};

// The lists' rows with the scores of one id summed, best first, equal scores by id, as the engine
// orders them; at most `limit`.
Result<std::vector<Scored>> merged_scores(const types::QueryAnswer& answer, std::size_t limit) {
    auto value = types::statement_value(answer, types::kFullTextSideStatement);
    if (!value) return std::unexpected(std::move(value.error()));
    const auto* lists = (*value)->as_array();
    if (!lists) return std::unexpected(AppError(surreal::Error::decode(types::invalid_type(**value, "a list of lists"))));
    std::vector<Scored> out;
    std::unordered_map<std::string, std::size_t> at;
    for (const auto& list : *lists) {
        const auto* rows = list.as_array();
        if (!rows) return std::unexpected(AppError(surreal::Error::decode(types::invalid_type(list, "a list of rows"))));
        for (const auto& stored : *rows) {
            auto row = types::from_stored<FtsScoreRow>(stored);
            if (!row) return std::unexpected(AppError(std::move(row.error())));
            const double score = row->fts_score.value_or(0.0);
            auto [found, added] = at.try_emplace(row->id, out.size());
            if (added) out.push_back({std::move(row->id), score});
            else out[found->second].score += score;
        }
    }
    std::sort(out.begin(), out.end(), [](const Scored& a, const Scored& b) {
        return a.score != b.score ? a.score > b.score : a.id < b.id;
    });
    if (out.size() > limit) out.resize(limit);
    return out;
}

}  // namespace

template <class T>
asio::awaitable<Result<std::vector<CandidateFor<T>>>> find_items_by_fts(std::size_t limit, std::string terms,
                                                                         const SurrealDbClient& db,
                                                                         std::string_view table,
                                                                         std::string user_id) {
    auto config = config_of(table);
    if (!config) co_return std::unexpected(AppError::validation(fmt::format("FTS not configured for table '{}'", table)));
    platform::log::debug(kTarget, fmt::format("Executing FTS query with filter clause: {}", config->filter),
                         {{"table", table}, {"limit", limit}});
    surreal::Object params;
    params.append("terms", std::move(terms));
    params.append("user_id", user_id);
    params.append("limit", limit);
    auto answer = co_await db.query(score_query(table, *config), std::move(params));
    auto rows = merged_scores(answer, limit);
    if (!rows) co_return std::unexpected(std::move(rows.error()));
    if (rows->empty()) co_return std::vector<CandidateFor<T>>{};

    std::vector<std::string> ids;
    ids.reserve(rows->size());
    for (const auto& row : *rows) ids.push_back(row.id);
    auto loaded = co_await records::load_owned_by_id<T>(db, table, ids, user_id);
    if (!loaded) co_return std::unexpected(std::move(loaded.error()));
    auto& by_id = *loaded;

    std::vector<CandidateFor<T>> out;
    out.reserve(rows->size());
    for (const auto& row : *rows) {
        auto found = by_id.find(row.id);
        if (found == by_id.end()) continue;
        CandidateFor<T> candidate{std::move(found->second), {}, 0.0f};
        by_id.erase(found);
        candidate.scores.fts = static_cast<float>(row.score);
        out.push_back(std::move(candidate));
    }
    co_return out;
}

template asio::awaitable<Result<std::vector<EntityCandidate>>> find_items_by_fts<KnowledgeEntity>(
    std::size_t, std::string, const SurrealDbClient&, std::string_view, std::string);
template asio::awaitable<Result<std::vector<ChunkCandidate>>> find_items_by_fts<TextChunk>(
    std::size_t, std::string, const SurrealDbClient&, std::string_view, std::string);

}  // namespace composite_retrieval::fts
