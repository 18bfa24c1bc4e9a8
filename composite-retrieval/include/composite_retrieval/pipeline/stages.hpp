#pragma once
// The six stages of one retrieval run, in the order the driver runs them. Each borrows the
// context exclusively, emits its events under composite_retrieval::pipeline::stages inside the
// context's span, and passes the failure of the operation that failed on unchanged. Reranking
// and assembly never fail.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <string>
#include <unordered_map>
#include <vector>

#include "composite_retrieval/pipeline/context.hpp"
#include "composite_retrieval/retrieved.hpp"
#include "composite_retrieval/scoring.hpp"

namespace composite_retrieval::pipeline::stages {

namespace asio = boost::asio;

// 1. The query embedding, generated with the current settings unless the context holds one.
asio::awaitable<Result<void>> embed(RetrievalContext& context);

// 2. The four searches (vector and full text, over entities and chunks) at once over the shared
// connection; the first failure cancels the others and nothing is merged. Full-text scores are
// normalised per list, candidates merged by id and every candidate fused.
asio::awaitable<Result<void>> collect_candidates(RetrievalContext& context);

// 3. The neighbours of the best candidates, looked up at once and applied as each completes.
asio::awaitable<Result<void>> expand_graph(RetrievalContext& context);

// 4. Chunk evidence raises entities, the survivors are chosen and their sources' chunks loaded.
asio::awaitable<Result<void>> attach_chunks(RetrievalContext& context);

// 5. With a lease: the survivors reordered by the cross-encoder, blended and cut to
// rerank_keep_top. Skipped or failed, the list stays as chunk attachment left it.
asio::awaitable<void> rerank(RetrievalContext& context);

// 6. The survivors with their best chunks within the shared token budget.
std::vector<RetrievedEntity> assemble(RetrievalContext& context);

// ---- Pieces of the stages -----------------------------------------------------------------

void normalize_entity_fts_scores(std::vector<EntityCandidate>& candidates);
void normalize_chunk_fts_scores(std::vector<ChunkCandidate>& candidates);
// A new id goes in whole; a known one takes the incoming signals that are present (overwriting)
// and keeps its record and fused score.
void merge_entity_candidates(std::unordered_map<std::string, EntityCandidate>& map, std::vector<EntityCandidate> list);
void merge_chunk_candidates(std::unordered_map<std::string, ChunkCandidate>& map, std::vector<ChunkCandidate> list);

struct Seed {
    std::string id;
    float score = 0.0f;
};
// Candidates at or above `min_score` (NaN never), fused descending, equal scores by id
// (bytewise), the first `limit`.
std::vector<Seed> select_graph_seeds(const std::unordered_map<std::string, EntityCandidate>& candidates,
                                     float min_score, std::size_t limit);
// One neighbour of a seed: graph score decay × seed (raised only), the vector score raised to
// inheritance × graph, fused again. A new neighbour enters with no signals.
void apply_neighbour(std::unordered_map<std::string, EntityCandidate>& candidates, KnowledgeEntity neighbour,
                     float seed_score, const RetrievalTuning& tuning, const scoring::FusionWeights& weights);

// The sources of chunk candidates that no entity candidate comes from, each once.
std::vector<std::string> uncovered_chunk_sources(const std::unordered_map<std::string, ChunkCandidate>& chunks,
                                                 const std::unordered_map<std::string, EntityCandidate>& entities);
using ChunkGroups = std::unordered_map<std::string, std::vector<ChunkCandidate>>;
ChunkGroups group_chunks_by_source(const std::unordered_map<std::string, ChunkCandidate>& chunks);
// The larger of r and the current vector score (absent counts 0; a NaN side yields the other).
void raise_vector_score(SignalScores& scores, float r);
void boost_entities_from_chunks(std::unordered_map<std::string, EntityCandidate>& entities, const ChunkGroups& groups,
                                const scoring::FusionWeights& weights);
// The ordered candidates at or above min_surviving_score, or the first min_surviving_entities
// of them when fewer pass.
std::vector<EntityCandidate> choose_survivors(const std::unordered_map<std::string, EntityCandidate>& candidates,
                                              const RetrievalTuning& tuning);

std::string format_rerank_document(const EntityCandidate& entity, const std::vector<const ChunkCandidate*>& chunks,
                                   std::size_t max_chunks_per_entity);
std::vector<std::string> build_rerank_documents(const RetrievalContext& context, std::size_t max_chunks_per_entity);
// The entities in the results' order, then the unreturned ones, cut to rerank_keep_top.
void apply_rerank_results(RetrievalContext& context, std::vector<reranking::RerankScore> results);
// What the reranker answered: a failure (WARN) or no results leave the list as it is; otherwise
// the results are applied.
void apply_rerank_outcome(RetrievalContext& context, Result<std::vector<reranking::RerankScore>> outcome);

// max(1, code points / chars_per_token).
std::size_t estimate_tokens(std::string_view text, std::size_t chars_per_token);

}  // namespace composite_retrieval::pipeline::stages
