/*
 * Turns the ranked entities and chunks into the final result, sharing one token budget over the
 * entities in rank order. It moves the chunks out of the context, so it can run once per context.
 */
#include <algorithm>

#include "composite_retrieval/pipeline/stages.hpp"
#include "pipeline/stages/stage_events.hpp"
#include "platform/text/unicode.hpp"

namespace composite_retrieval::pipeline::stages {

// Division rounds down but the result is at least 1: with 4 characters per token, 10 code points
// count as 2 and 3 count as 1. Even an empty chunk uses budget.
std::size_t estimate_tokens(std::string_view text, std::size_t chars_per_token) {
    return std::max<std::size_t>(1, platform::text::code_point_count(text) / chars_per_token);
}

std::vector<RetrievedEntity> assemble(RetrievalContext& context) {
    stage_debug(context, "Assembling final retrieved entities");
    std::unordered_map<std::string, std::vector<ChunkCandidate>> groups;
    for (auto& chunk : context.chunks) {
        std::string source = chunk.chunk.source_id;
        groups[std::move(source)].push_back(std::move(chunk));
    }
    context.chunks.clear();
    for (auto& [source, group] : groups) scoring::sort_chunk_candidates(group);

    const auto& tuning = context.tuning;
    std::size_t remaining = tuning.chunk_token_budget;
    std::vector<RetrievedEntity> out;
    out.reserve(context.entities.size());
    for (const auto& candidate : context.entities) {
        RetrievedEntity entity{candidate.entity, {}, candidate.fused};
        // The group is not used up: two entities of one source both receive its chunks, and each
        // copy is charged.
        if (auto group = groups.find(candidate.entity.source_id); group != groups.end()) {
            scoring::sort_chunks_by_score(group->second);
            for (const auto& chunk : group->second) {
                if (entity.chunks.size() >= tuning.max_chunks_per_entity) break;
                const auto tokens = estimate_tokens(chunk.chunk.chunk, tuning.chars_per_token);
                // Skips rather than stops, since a shorter chunk may still fit: with 50 left, 60
                // is passed over and 30 is taken, leaving 20.
                if (tokens > remaining) continue;
                remaining -= tokens;
                entity.chunks.push_back({chunk.chunk, chunk.fused});
            }
        }
        out.push_back(std::move(entity));
        // An exhausted budget also ends the entity list.
        if (remaining == 0) break;
    }
    return out;
}

}  // namespace composite_retrieval::pipeline::stages
