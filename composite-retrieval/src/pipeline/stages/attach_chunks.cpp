/*
 * Links chunks and entities through their shared source_id and lets scores flow both ways. Chunk
 * scores first add and lift entities, then the surviving entities are chosen, and finally the
 * chunks of the survivors' sources are loaded and scored from them. The order matters, because an
 * entity must have its chunk-based score before the cut. The outcome is left in context.entities
 * and context.chunks, which the assembling stage reads.
 */
#include <cmath>
#include <unordered_set>

#include "composite_retrieval/graph.hpp"
#include "composite_retrieval/pipeline/stages.hpp"
#include "pipeline/stages/stage_events.hpp"

namespace composite_retrieval::pipeline::stages {
namespace {

// Share of an entity's fused score passed to chunks of its source: an entity at 0.5 offers 0.4.
constexpr float kSourceChunkFactor = 0.8f;

// The best fused score of a group: never below 0, NaN passed over.
float best_chunk_score(const std::vector<ChunkCandidate>& group) {
    float best = 0.0f;
    for (const auto& chunk : group) {
        // A comparison with NaN is false, so such a score can never become the best.
        if (chunk.fused > best) best = chunk.fused;
    }
    return best;
}

// The larger of two scores; a NaN side yields the other.
float larger(float a, float b) {
    if (std::isnan(a)) return b;
    if (std::isnan(b)) return a;
    return a > b ? a : b;
}

// The entities of `missing` taken from those loaded during graph expansion, when that load
// succeeded and covered every one of them; otherwise none.
std::optional<std::vector<KnowledgeEntity>> take_loaded_ahead(RetrievalContext& context,
                                                              const std::vector<std::string>& missing) {
    auto ahead = std::move(context.entities_loaded_ahead);
    // Moving from an optional leaves it engaged, so the reset is what marks the preloaded entities
    // as used.
    context.entities_loaded_ahead.reset();
    if (!ahead || !ahead->loaded) return std::nullopt;
    for (const auto& source : missing) {
        // One source outside the preload rejects it whole, and the caller then queries for the
        // full list instead of mixing two loads.
        if (!ahead->sources.contains(source)) return std::nullopt;
    }
    // The preload may cover more sources than are missing, so its entities are filtered. The views
    // point into `missing`, which must stay unchanged meanwhile.
    const std::unordered_set<std::string_view> wanted(missing.begin(), missing.end());
    std::vector<KnowledgeEntity> kept;
    for (auto& entity : *ahead->loaded) {
        if (wanted.contains(entity.source_id)) kept.push_back(std::move(entity));
    }
    return kept;
}

// Entities of sources only chunks were found for, scored by their source's best chunk.
asio::awaitable<void> load_entities_of_missing_sources(RetrievalContext& context, const ChunkGroups& groups,
                                                       const scoring::FusionWeights& weights) {
    auto missing = uncovered_chunk_sources(context.chunk_candidates, context.entity_candidates);
    // Called before the empty check so that the preload is released from the context even when no
    // source is missing.
    auto ahead = take_loaded_ahead(context, missing);
    if (missing.empty()) co_return;
    Result<std::vector<KnowledgeEntity>> loaded;
    if (ahead) loaded = std::move(*ahead);
    else
        loaded = co_await graph::find_entities_by_source_ids<KnowledgeEntity>(
            std::move(missing), KnowledgeEntity::table_name, context.user_id, context.db);
    // A failed load costs just these extra entities: it is logged and the stage goes on with the
    // candidates it already has.
    if (!loaded) {
        stage_warn(context, "Failed to load related entities for missing chunk sources",
                   {{"error", loaded.error().display()}});
        co_return;
    }
    if (loaded->empty()) {
        stage_warn(context, "expected related entities for missing chunk sources, but none were found");
        co_return;
    }
    for (auto& entity : *loaded) {
        auto group = groups.find(entity.source_id);
        if (group == groups.end()) continue;
        EntityCandidate candidate{std::move(entity), {}, 0.0f};
        // The chunk score stands in as the vector signal, the one signal set here before fusing.
        candidate.scores.vector = best_chunk_score(group->second);
        candidate.fused = scoring::fuse(candidate.scores, weights);
        // Copied out first, because the candidate holding it is moved in the next call.
        std::string id = candidate.entity.id;
        context.entity_candidates.insert_or_assign(std::move(id), std::move(candidate));
    }
}

}  // namespace

// Returns each source that has a chunk but no entity, once, in the unspecified order of the map.
// The sets hold views into the two maps' strings, so neither map may change during the call; the
// returned strings are copies.
std::vector<std::string> uncovered_chunk_sources(const std::unordered_map<std::string, ChunkCandidate>& chunks,
                                                 const std::unordered_map<std::string, EntityCandidate>& entities) {
    std::unordered_set<std::string_view> covered;
    for (const auto& [id, candidate] : entities) covered.insert(candidate.entity.source_id);
    std::unordered_set<std::string_view> met;
    std::vector<std::string> missing;
    for (const auto& [id, chunk] : chunks) {
        const std::string_view source = chunk.chunk.source_id;
        if (!covered.contains(source) && met.insert(source).second) missing.push_back(std::string(source));
    }
    return missing;
}

// Copies the chunks, so the groups stay valid whatever later happens to the candidate map.
ChunkGroups group_chunks_by_source(const std::unordered_map<std::string, ChunkCandidate>& chunks) {
    ChunkGroups groups;
    for (const auto& [id, chunk] : chunks) groups[chunk.chunk.source_id].push_back(chunk);
    return groups;
}

// An absent score counts as 0. A stored 0.6 stays against 0.4, and a NaN `r` leaves the stored
// value. The fused score is not updated here, so callers must fuse again afterwards.
void raise_vector_score(SignalScores& scores, float r) { scores.vector = larger(r, scores.vector.value_or(0.0f)); }

void boost_entities_from_chunks(std::unordered_map<std::string, EntityCandidate>& entities, const ChunkGroups& groups,
                                const scoring::FusionWeights& weights) {
    for (auto& [id, candidate] : entities) {
        auto group = groups.find(candidate.entity.source_id);
        if (group == groups.end()) continue;
        const float best = best_chunk_score(group->second);
        // Without a positive chunk score the entity keeps its scores and its fused value
        // untouched.
        if (!(best > 0.0f)) continue;
        raise_vector_score(candidate.scores, best);
        candidate.fused = scoring::fuse(candidate.scores, weights);
    }
}

// Keeps the candidates that reach the minimum score, but fills up with the next best when too few
// do. With a minimum of 3 entities and 5 candidates, 1 passing keeps 3, while 4 passing keep 4.
// With 2 candidates in total, both stay.
std::vector<EntityCandidate> choose_survivors(const std::unordered_map<std::string, EntityCandidate>& candidates,
                                              const RetrievalTuning& tuning) {
    std::vector<EntityCandidate> ordered;
    ordered.reserve(candidates.size());
    for (const auto& [id, candidate] : candidates) ordered.push_back(candidate);
    scoring::sort_entity_candidates(ordered);
    std::size_t passing = 0;
    for (const auto& candidate : ordered) {
        if (candidate.fused >= tuning.min_surviving_score) ++passing;
    }
    // The ordering puts every passing candidate before any that does not pass.
    const std::size_t keep = passing < tuning.min_surviving_entities ? std::min(tuning.min_surviving_entities, ordered.size())
                                                                     : passing;
    // `keep` never exceeds the current size, so this just cuts the tail.
    ordered.resize(keep);
    return ordered;
}

asio::awaitable<Result<void>> attach_chunks(RetrievalContext& context) {
    stage_debug(context, "Attaching chunks to surviving entities");
    const auto weights = scoring::kFusionWeights;
    const auto groups = group_chunks_by_source(context.chunk_candidates);
    co_await load_entities_of_missing_sources(context, groups, weights);
    boost_entities_from_chunks(context.entity_candidates, groups, weights);
    context.entities = choose_survivors(context.entity_candidates, context.tuning);

    // A copy, so context.chunk_candidates stays as it was. Chunks of sources without a survivor
    // remain in the working set too.
    std::unordered_map<std::string, ChunkCandidate> working = context.chunk_candidates;
    std::unordered_set<std::string> survivor_sources;
    // The set asks for a source once even when several survivors share it.
    for (const auto& entity : context.entities) survivor_sources.insert(entity.entity.source_id);
    if (!survivor_sources.empty()) {
        std::vector<std::string> sources(survivor_sources.begin(), survivor_sources.end());
        auto loaded = co_await graph::find_entities_by_source_ids<TextChunk>(std::move(sources), TextChunk::table_name,
                                                                             context.user_id, context.db);
        // Unlike the entity load above, a failure here ends the stage with an error.
        if (!loaded) co_return std::unexpected(std::move(loaded.error()));
        // With several survivors of one source the last (lowest ranked) one's score counts.
        std::unordered_map<std::string_view, float> source_scores;
        for (const auto& entity : context.entities) source_scores[entity.entity.source_id] = entity.fused;
        for (auto& chunk : *loaded) {
            // A chunk that was already a candidate keeps its other signals, and its vector score
            // can only be raised; a new one starts from empty scores.
            auto [at, inserted] = working.try_emplace(chunk.id);
            auto& candidate = at->second;
            if (inserted) candidate.scores.vector = 0.0f;
            auto score = source_scores.find(chunk.source_id);
            const float s = score == source_scores.end() ? 0.0f : kSourceChunkFactor * score->second;
            raise_vector_score(candidate.scores, s);
            candidate.fused = scoring::fuse(candidate.scores, weights);
            // Moved last, since the score lookup above still reads the chunk's source_id.
            candidate.chunk = std::move(chunk);
        }
    }
    std::vector<ChunkCandidate> chunks;
    chunks.reserve(working.size());
    for (auto& [id, candidate] : working) chunks.push_back(std::move(candidate));
    scoring::sort_chunk_candidates(chunks);
    context.chunks = std::move(chunks);
    co_return Result<void>{};
}

}  // namespace composite_retrieval::pipeline::stages
