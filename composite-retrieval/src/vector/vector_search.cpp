/*
 * Finds the records nearest to an embedding among one user's records and turns their distances
 * into similarities from 0 to 1. One statement returns both the record fields and the distances;
 * its answer is read twice, and the two readings are joined by id. The spread of all distances
 * must be known before any row is scored, because a similarity is relative to the nearest and
 * farthest row found.
 */
#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <optional>

#include "composite_retrieval/vector.hpp"
#include "records/records_without_embedding.hpp"

namespace composite_retrieval::vector {
namespace {

namespace types = common::storage::types;
namespace surreal = platform::surreal;

// Reads only the id and distance of a row that also holds the record's fields. The distance is
// optional, and a row without one scores 0.
struct DistanceRow {
    std::string id;
    std::optional<float> distance;

    static constexpr auto fields() {
        return std::tuple{types::id_field<DistanceRow>(), types::field("distance", &DistanceRow::distance)};
    }
};


// `min` starts at the largest float and `max` at the lowest, so the first finite distance replaces
// both.
struct Spread {
    float min = std::numeric_limits<float>::max();
    float max = -std::numeric_limits<float>::max();
    bool any = false;      // a finite distance was seen
    bool present = false;  // the finite distances differ
};

Spread spread_of(const std::vector<DistanceRow>& rows) {
    Spread s;
    for (const auto& row : rows) {
        // The negated comparison also catches NaN, for which `<=` is false.
        if (!row.distance || !(std::fabs(*row.distance) <= std::numeric_limits<float>::max())) continue;
        if (*row.distance < s.min) s.min = *row.distance;
        if (*row.distance > s.max) s.max = *row.distance;
        s.any = true;
    }
    // Distances within an epsilon of each other don't count as a spread, which keeps `similarity`
    // from dividing by zero or by noise.
    s.present = s.any && std::isfinite(s.min) && std::isfinite(s.max) && std::fabs(s.max - s.min) > std::numeric_limits<float>::epsilon();
    return s;
}

float similarity(const std::optional<float>& distance, const Spread& spread) {
    if (!distance || !std::isfinite(*distance)) return 0.0f;
    const float d = *distance;
    if (spread.present) {
        float s = 1.0f - (d - spread.min) / (spread.max - spread.min);
        if (s < 0.0f) s = 0.0f;
        if (s > 1.0f) s = 1.0f;
        return s;
    }
    return std::fmin(1.0f / (1.0f + std::fmax(d, 0.0f)), 1.0f);
}

}  // namespace

surreal::Array to_record_ids(std::string_view table, const std::vector<std::string>& ids) {
    surreal::Array out;
    out.reserve(ids.size());
    for (const auto& id : ids) out.emplace_back(surreal::RecordId(std::string(table), surreal::Value(id)));
    return out;
}

// `db` is held by reference across the wait, so the client must outlive the coroutine; the other
// arguments are its own.
template <class T>
asio::awaitable<Result<std::vector<CandidateFor<T>>>> find_items_by_vector_similarity(std::size_t take,
                                                                                        std::vector<float> embedding,
                                                                                        const SurrealDbClient& db,
                                                                                        std::string user_id) {
    // The table is the record type's own and `take` a tuning constant: nothing from outside is
    // pasted; the embedding is bound. The nearest records come with their fields in the same
    // statement: the engine reads each found record once, and no second round trip loads them.
    std::string text = fmt::format(
        "SELECT {}, vector::distance::knn() AS distance FROM {} WHERE user_id = $user_id AND "
        "embedding <|{},40|> $embedding LIMIT $limit",
        records::fields_without_embedding<T>(), T::table_name, take);
    surreal::Object params;
    params.append("user_id", user_id);
    params.append("limit", take);
    params.append("embedding", surreal::Value(embedding));
    embedding = {};
    auto answer = co_await db.query(std::move(text), std::move(params));
    auto rows = types::take_all<DistanceRow>(answer, 0);
    if (!rows) co_return std::unexpected(std::move(rows.error()));
    if (rows->empty()) co_return std::vector<CandidateFor<T>>{};
    auto loaded = records::take_without_embedding<T>(answer, 0);
    if (!loaded) co_return std::unexpected(std::move(loaded.error()));
    auto by_id = index_records_by_id(std::move(*loaded));

    const Spread spread = spread_of(*rows);
    std::vector<CandidateFor<T>> out;
    out.reserve(rows->size());
    for (const auto& row : *rows) {
        auto found = by_id.find(row.id);
        if (found == by_id.end()) continue;
        CandidateFor<T> candidate{std::move(found->second), {}, 0.0f};
        // Erased once moved from, so a repeated id is skipped instead of yielding an emptied
        // record.
        by_id.erase(found);
        candidate.scores.vector = similarity(row.distance, spread);
        out.push_back(std::move(candidate));
    }
    co_return out;
}

// The template is defined in this source file, so each record type searched needs an instantiation
// here or its callers fail to link.
template asio::awaitable<Result<std::vector<EntityCandidate>>> find_items_by_vector_similarity<KnowledgeEntity>(
    std::size_t, std::vector<float>, const SurrealDbClient&, std::string);
template asio::awaitable<Result<std::vector<ChunkCandidate>>> find_items_by_vector_similarity<TextChunk>(
    std::size_t, std::vector<float>, const SurrealDbClient&, std::string);

}  // namespace composite_retrieval::vector
