#include <fmt/format.h>

#include "composite_retrieval/fts.hpp"
#include "platform/log/log.hpp"
#include "records/records_without_embedding.hpp"

namespace composite_retrieval::fts {
namespace {

namespace types = common::storage::types;
namespace surreal = platform::surreal;
using common::AppError;

constexpr std::string_view kTarget = "composite_retrieval::fts";
constexpr std::size_t kScoreStatement = 2;  // after the two counts

struct FtsScoreRow {
    std::string id;
    std::optional<float> fts_score;

    static constexpr auto fields() {
        return std::tuple{types::id_field<FtsScoreRow>(), types::field("fts_score", &FtsScoreRow::fts_score)};
    }
};

struct FtsConfig {
    std::string_view filter;
    std::string_view score;
};

std::optional<FtsConfig> config_of(std::string_view table) {
    if (table == "text_chunk")
        return FtsConfig{"(chunk @0@ $terms)", "IF search::score(0) != NONE THEN search::score(0) ELSE 0 END"};
    if (table == "knowledge_entity")
        return FtsConfig{"(name @0@ $terms OR description @1@ $terms)",
                         "(IF search::score(0) != NONE THEN search::score(0) ELSE 0 END) + "
                         "(IF search::score(1) != NONE THEN search::score(1) ELSE 0 END)"};
    return std::nullopt;
}

}  // namespace

template <class T>
asio::awaitable<Result<std::vector<CandidateFor<T>>>> find_items_by_fts(std::size_t limit, std::string terms,
                                                                         const SurrealDbClient& db,
                                                                         std::string_view table,
                                                                         std::string user_id) {
    auto config = config_of(table);
    if (!config) co_return std::unexpected(AppError::validation(fmt::format("FTS not configured for table '{}'", table)));
    // Only the fixed texts above and a table name that matched one of them are pasted. The engine
    // reads every row it looks at whole, vector included, so the score query starts from the
    // smaller side, as the two counts (read from the indexes alone) tell: the matches of every
    // user, their owner checked on each, or the user's rows by the user's index, each matched (an
    // entity matching in both fields counts twice, which only leans the choice). Either way the
    // same rows in the same order: equal scores are ordered by id.
    std::string text = fmt::format(
        "LET $matches = (SELECT count() FROM {1} WHERE {2} GROUP ALL)[0].count ?? 0; "
        "LET $owned = (SELECT count() FROM {1} WHERE user_id = $user_id GROUP ALL)[0].count ?? 0; "
        "IF $matches <= $owned {{ RETURN SELECT id, fts_score FROM (SELECT id, user_id, {0} AS fts_score FROM {1} "
        "WHERE {2}) WHERE user_id = $user_id ORDER BY fts_score DESC, id LIMIT $limit }} "
        "ELSE {{ RETURN SELECT id, {0} AS fts_score FROM {1} WHERE {2} AND user_id = $user_id "
        "ORDER BY fts_score DESC, id LIMIT $limit }};",
        config->score, table, config->filter);
    platform::log::debug(kTarget, fmt::format("Executing FTS query with filter clause: {}", config->filter),
                         {{"table", table}, {"limit", limit}});
    surreal::Object params;
    params.append("terms", std::move(terms));
    params.append("user_id", user_id);
    params.append("limit", limit);
    auto answer = co_await db.query(std::move(text), std::move(params));
    auto rows = types::take_all<FtsScoreRow>(answer, kScoreStatement);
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
        candidate.scores.fts = row.fts_score.value_or(0.0f);
        out.push_back(std::move(candidate));
    }
    co_return out;
}

template asio::awaitable<Result<std::vector<EntityCandidate>>> find_items_by_fts<KnowledgeEntity>(
    std::size_t, std::string, const SurrealDbClient&, std::string_view, std::string);
template asio::awaitable<Result<std::vector<ChunkCandidate>>> find_items_by_fts<TextChunk>(
    std::size_t, std::string, const SurrealDbClient&, std::string_view, std::string);

}  // namespace composite_retrieval::fts
