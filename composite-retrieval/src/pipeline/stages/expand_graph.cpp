#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cmath>

#include "composite_retrieval/graph.hpp"
#include "composite_retrieval/pipeline/stages.hpp"
#include "platform/async/spawn_child.hpp"
#include "pipeline/stages/first_failure.hpp"
#include "pipeline/stages/stage_events.hpp"

namespace composite_retrieval::pipeline::stages {
namespace {

// Clamped to [0, 1]; a NaN passes unchanged.
float clamp_unit(float x) {
    if (x < 0.0f) x = 0.0f;
    if (x > 1.0f) x = 1.0f;
    return x;
}

// What the look-ups of one stage share. Every look-up runs on one strand while the stage waits,
// so they touch it one at a time, in the order they complete.
struct Expansion {
    RetrievalContext& context;
    scoring::FusionWeights weights;
    bool failed = false;  // after the first failure nothing more is applied
};

asio::awaitable<Result<void>> expand_from(Expansion& expansion, Seed seed) {
    auto& context = expansion.context;
    auto neighbours =
        co_await graph::find_neighbor_entities(context.db, seed.id, context.user_id, context.tuning.graph_neighbor_limit);
    if (expansion.failed) co_return Result<void>{};
    if (!neighbours) {
        expansion.failed = true;
        co_return std::unexpected(std::move(neighbours.error()));
    }
    for (auto& neighbour : *neighbours) {
        if (neighbour.id == seed.id) continue;
        apply_neighbour(context.entity_candidates, std::move(neighbour), seed.score, context.tuning, expansion.weights);
    }
    co_return Result<void>{};
}

// The entities of the chunk sources no candidate covers yet, loaded beside the neighbour look-ups
// so that chunk attachment need not wait for them. Its failure is kept for chunk attachment, which
// then asks again for the sources still uncovered.
asio::awaitable<Result<void>> load_entities_ahead(RetrievalContext& context, std::vector<std::string> sources) {
    EntitiesOfSources ahead{{sources.begin(), sources.end()}, {}};
    ahead.loaded = co_await graph::find_entities_by_source_ids<KnowledgeEntity>(
        std::move(sources), KnowledgeEntity::table_name, context.user_id, context.db);
    context.entities_loaded_ahead = std::move(ahead);
    co_return Result<void>{};
}

}  // namespace

std::vector<Seed> select_graph_seeds(const std::unordered_map<std::string, EntityCandidate>& candidates,
                                     float min_score, std::size_t limit) {
    std::vector<Seed> seeds;
    for (const auto& [id, candidate] : candidates) {
        if (candidate.fused >= min_score) seeds.push_back({candidate.entity.id, candidate.fused});
    }
    // Equal scores break by id, so the seeds cut at the limit do not depend on the map's order.
    std::sort(seeds.begin(), seeds.end(), [](const Seed& a, const Seed& b) {
        if (scoring::score_before(a.score, b.score)) return true;
        return scoring::score_ties(a.score, b.score) && a.id < b.id;
    });
    if (seeds.size() > limit) seeds.resize(limit);
    return seeds;
}

void apply_neighbour(std::unordered_map<std::string, EntityCandidate>& candidates, KnowledgeEntity neighbour,
                     float seed_score, const RetrievalTuning& tuning, const scoring::FusionWeights& weights) {
    const float g = clamp_unit(tuning.graph_score_decay * seed_score);
    auto [at, inserted] = candidates.try_emplace(neighbour.id);
    auto& candidate = at->second;
    candidate.entity = std::move(neighbour);
    const float v = clamp_unit(tuning.graph_vector_inheritance * g);
    if (v > candidate.scores.vector.value_or(0.0f)) candidate.scores.vector = v;
    if (!candidate.scores.graph || g > *candidate.scores.graph) candidate.scores.graph = g;
    candidate.fused = scoring::fuse(candidate.scores, weights);
}

asio::awaitable<Result<void>> expand_graph(RetrievalContext& context) {
    stage_debug(context, "Expanding candidates using graph relationships");
    Expansion expansion{context, scoring::kFusionWeights};
    context.entities_loaded_ahead.reset();
    if (context.entity_candidates.empty()) co_return Result<void>{};
    auto seeds = select_graph_seeds(context.entity_candidates, context.tuning.graph_seed_min_score,
                                    context.tuning.graph_seed_limit);
    if (seeds.empty()) co_return Result<void>{};

    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    using platform::async::spawn_child;
    using Lookup = decltype(spawn_child(strand, expand_from(expansion, Seed{})));
    std::vector<Lookup> lookups;
    lookups.reserve(seeds.size() + 1);
    for (auto& seed : seeds) lookups.push_back(spawn_child(strand, expand_from(expansion, std::move(seed))));
    if (auto uncovered = uncovered_chunk_sources(context.chunk_candidates, context.entity_candidates); !uncovered.empty())
        lookups.push_back(spawn_child(strand, load_entities_ahead(context, std::move(uncovered))));
    auto group = asio::experimental::make_parallel_group(std::move(lookups));
    auto [order, exceptions, results] = co_await group.async_wait(CancelOnFailure{}, asio::use_awaitable);
    for (std::size_t index : order) {
        if (auto failure = failure_of(exceptions[index], results[index])) co_return std::unexpected(std::move(*failure));
    }
    co_return Result<void>{};
}

}  // namespace composite_retrieval::pipeline::stages
