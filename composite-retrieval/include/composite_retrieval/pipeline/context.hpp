#pragma once
// The state of one retrieval run: the query, the user, the handles the stages use, the tuning,
// and the candidates the stages collect, rescore, cut and assemble. Built once per run, lent to
// one stage at a time, dropped when the run ends (returning the reranker lease, if any).

#include <cstddef>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/error.hpp"
#include "common/storage/db.hpp"
#include "composite_retrieval/candidates.hpp"
#include "composite_retrieval/reranking/pool.hpp"
#include "platform/log/log.hpp"
#include "platform/openai/client.hpp"

namespace composite_retrieval::pipeline {

using common::Result;
using common::storage::db::SurrealDbClient;

// The knobs of one run. Every run of the system uses the defaults.
struct RetrievalTuning {
    std::size_t vector_entity_take = 15;
    std::size_t vector_chunk_take = 20;
    std::size_t fts_entity_take = 10;
    std::size_t fts_chunk_take = 20;
    std::size_t min_surviving_entities = 10;
    std::size_t chunk_token_budget = 2800;
    std::size_t chars_per_token = 4;
    std::size_t max_chunks_per_entity = 4;
    std::size_t graph_seed_limit = 5;
    std::size_t graph_neighbor_limit = 6;
    std::size_t rerank_keep_top = 8;
    float min_surviving_score = 0.35f;
    float graph_score_decay = 0.75f;
    float graph_seed_min_score = 0.40f;
    float graph_vector_inheritance = 0.60f;
    float rerank_blend_weight = 0.65f;
    bool rerank_score_only = false;

    static RetrievalTuning defaults() { return {}; }
    // The tuning when every divisor (chars_per_token) is at least 1; otherwise
    // AppError::Validation naming the field.
    Result<RetrievalTuning> checked() const;

    bool operator==(const RetrievalTuning&) const = default;
};

// The entities of the chunk sources that no entity candidate covered when graph expansion began,
// loaded while it ran; chunk attachment takes those of the sources still uncovered from here.
struct EntitiesOfSources {
    std::unordered_set<std::string> sources;
    Result<std::vector<KnowledgeEntity>> loaded;
};

struct RetrievalContext {
    RetrievalContext(const SurrealDbClient& db, const platform::openai::Client& openai, std::string query,
                     std::string user_id, RetrievalTuning tuning, std::optional<reranking::RerankerLease> lease)
        : query(std::move(query)),
          user_id(std::move(user_id)),
          tuning(tuning),
          db(db),
          openai(openai),
          lease(std::move(lease)) {}

    std::string query;
    std::string user_id;
    std::vector<EntityCandidate> entities;  // survivors, best first (chunk attachment, reranking)
    std::vector<ChunkCandidate> chunks;     // chunks to attach, best first (chunk attachment)
    std::optional<std::vector<float>> query_embedding;
    RetrievalTuning tuning;
    const SurrealDbClient& db;
    const platform::openai::Client& openai;
    std::unordered_map<std::string, EntityCandidate> entity_candidates;
    std::unordered_map<std::string, ChunkCandidate> chunk_candidates;
    std::optional<reranking::RerankerLease> lease;
    std::optional<EntitiesOfSources> entities_loaded_ahead;
    // The span the running stage's events fall in (the driver sets it per stage).
    platform::log::SpanContext span;
};

}  // namespace composite_retrieval::pipeline
