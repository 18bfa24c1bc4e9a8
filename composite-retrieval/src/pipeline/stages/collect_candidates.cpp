/*
 * Runs the vector and full-text searches for entities and chunks at once and folds their hits into
 * the two candidate maps of the context, keyed by record id. A query embedding must already be in
 * the context, and a failed search ends the stage before either map is touched. Full-text scores
 * are normalised per list, then each list is merged so that a record found by both searches
 * becomes one candidate carrying both scores. Fusing comes last, since it needs the complete set
 * of scores.
 */
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "composite_retrieval/fts.hpp"
#include "composite_retrieval/pipeline/stages.hpp"
#include "composite_retrieval/vector.hpp"
#include "platform/async/spawn_child.hpp"
#include "pipeline/stages/first_failure.hpp"
#include "pipeline/stages/stage_events.hpp"

namespace composite_retrieval::pipeline::stages {
namespace {

// A candidate without a full-text score counts as 0 in the scaling, and afterwards every candidate
// in the list has one. The scaling is relative to this list, so it has to run before the list is
// mixed with others.
template <class Candidate>
void normalize_fts(std::vector<Candidate>& candidates) {
    std::vector<float> raw;
    raw.reserve(candidates.size());
    for (const auto& c : candidates) raw.push_back(c.scores.fts.value_or(0.0f));
    auto normalised = scoring::min_max_normalize(raw);
    for (std::size_t i = 0; i < candidates.size(); ++i) candidates[i].scores.fts = normalised[i];
}

// The first candidate stored under an id keeps its record; a later one with the same id only
// contributes scores. A score the newcomer lacks leaves the stored one alone: {vector 0.8} merged
// with {fts 1.0} becomes {vector 0.8, fts 1.0}. The fused score is not updated here, so callers
// must fuse again after merging.
template <class Candidate, class IdOf>
void merge(std::unordered_map<std::string, Candidate>& map, std::vector<Candidate> list, IdOf id_of) {
    for (auto& candidate : list) {
        // try_emplace leaves its argument unmoved when the key already exists, which is why the
        // scores of `candidate` can still be read below.
        auto [at, inserted] = map.try_emplace(id_of(candidate), std::move(candidate));
        if (inserted) continue;
        auto& stored = at->second.scores;
        const auto& incoming = candidate.scores;
        if (incoming.vector) stored.vector = incoming.vector;
        if (incoming.fts) stored.fts = incoming.fts;
        if (incoming.graph) stored.graph = incoming.graph;
    }
}

}  // namespace

void normalize_entity_fts_scores(std::vector<EntityCandidate>& candidates) { normalize_fts(candidates); }
void normalize_chunk_fts_scores(std::vector<ChunkCandidate>& candidates) { normalize_fts(candidates); }

void merge_entity_candidates(std::unordered_map<std::string, EntityCandidate>& map, std::vector<EntityCandidate> list) {
    merge(map, std::move(list), [](const EntityCandidate& c) { return c.entity.id; });
}

void merge_chunk_candidates(std::unordered_map<std::string, ChunkCandidate>& map, std::vector<ChunkCandidate> list) {
    merge(map, std::move(list), [](const ChunkCandidate& c) { return c.chunk.id; });
}

asio::awaitable<Result<void>> collect_candidates(RetrievalContext& context) {
    stage_debug(context, "Collecting initial candidates via vector and FTS search");
    if (!context.query_embedding)
        co_return std::unexpected(common::AppError::internal("query embedding missing before candidate collection"));

    // Graph expansion fuses with the same weights, which keeps the fused scores of both stages
    // comparable.
    const auto weights = scoring::kFusionWeights;
    const auto& tuning = context.tuning;
    // The four searches are started together on one strand over the shared connection; the
    // database host runs read-only queries side by side. A search that fails at once cancels the
    // others before they have started: spawn_child keeps that from ending the process.
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    using platform::async::spawn_child;
    auto vector_entities = spawn_child(
        strand,
        vector::find_items_by_vector_similarity<KnowledgeEntity>(tuning.vector_entity_take, *context.query_embedding,
                                                                 context.db, context.user_id));
    auto vector_chunks = spawn_child(
        strand,
        vector::find_items_by_vector_similarity<TextChunk>(tuning.vector_chunk_take, *context.query_embedding,
                                                           context.db, context.user_id));
    auto fts_entities = spawn_child(
        strand,
        fts::find_items_by_fts<KnowledgeEntity>(tuning.fts_entity_take, context.query, context.db,
                                                KnowledgeEntity::table_name, context.user_id));
    auto fts_chunks = spawn_child(
        strand,
        fts::find_items_by_fts<TextChunk>(tuning.fts_chunk_take, context.query, context.db, TextChunk::table_name,
                                          context.user_id));
    // The position in this call is the index reported in `order`: 0 vector entities, 1 vector
    // chunks, 2 full-text entities, 3 full-text chunks. The switch below must follow any change to
    // it.
    auto group = asio::experimental::make_parallel_group(std::move(vector_entities), std::move(vector_chunks),
                                                         std::move(fts_entities), std::move(fts_chunks));
    auto [order, e1, r1, e2, r2, e3, r3, e4, r4] = co_await group.async_wait(CancelOnFailure{}, asio::use_awaitable);

    // Walks the searches in the order they completed, so the error returned is the one that came
    // first and not that of a search cancelled because of it. Past this loop all four results hold
    // a value, which the dereferences below rely on.
    for (std::size_t index : order) {
        std::optional<common::AppError> failure;
        switch (index) {
        case 0: failure = failure_of(e1, r1); break;
        case 1: failure = failure_of(e2, r2); break;
        case 2: failure = failure_of(e3, r3); break;
        default: failure = failure_of(e4, r4); break;
        }
        if (failure) co_return std::unexpected(std::move(*failure));
    }

    stage_debug(context, "Hybrid retrieval initial candidate counts",
                {{"vector_entities", r1->size()},
                 {"vector_chunks", r2->size()},
                 {"fts_entities", r3->size()},
                 {"fts_chunks", r4->size()}});
    normalize_entity_fts_scores(*r3);
    normalize_chunk_fts_scores(*r4);
    // The vector list goes in first, so a record found by both searches keeps the copy from the
    // vector search.
    merge_entity_candidates(context.entity_candidates, std::move(*r1));
    merge_entity_candidates(context.entity_candidates, std::move(*r3));
    merge_chunk_candidates(context.chunk_candidates, std::move(*r2));
    merge_chunk_candidates(context.chunk_candidates, std::move(*r4));
    // Covers the whole map, including candidates that were there before this stage, because a
    // merge may have changed their scores too.
    for (auto& [id, candidate] : context.entity_candidates) candidate.fused = scoring::fuse(candidate.scores, weights);
    for (auto& [id, candidate] : context.chunk_candidates) candidate.fused = scoring::fuse(candidate.scores, weights);
    co_return Result<void>{};
}

}  // namespace composite_retrieval::pipeline::stages
