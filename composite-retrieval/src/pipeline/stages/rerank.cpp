/*
 * Reorders the entities of the context by a cross-check of the query against one text document per
 * entity. Documents are built in entity order, and the reranker answers with indexes into that
 * order, so the entity list must stay unchanged between building the documents and applying the
 * scores. The stage is optional: without a lease, with fewer than two entities, or on a failed or
 * empty answer, the existing order stands and the pipeline goes on.
 */
#include <optional>
#include <string_view>

#include "composite_retrieval/pipeline/stages.hpp"
#include "pipeline/stages/stage_events.hpp"
#include "platform/text/unicode.hpp"

namespace composite_retrieval::pipeline::stages {
namespace {

namespace types = common::storage::types;

// A NaN fails both comparisons and comes back unchanged.
float clamp_unit(float x) {
    if (x < 0.0f) x = 0.0f;
    if (x > 1.0f) x = 1.0f;
    return x;
}

}  // namespace

// The text starts with name, type and description, followed by the best chunks as a list when
// there are some. A chunk limit of 0 is treated as 1.
std::string format_rerank_document(const EntityCandidate& entity, const std::vector<const ChunkCandidate*>& chunks,
                                   std::size_t max_chunks_per_entity) {
    std::string document = "Name: ";
    document += entity.entity.name;
    document += "\nType: ";
    document += types::variant_name(entity.entity.entity_type);
    document += "\nDescription: ";
    document += entity.entity.description;
    document += '\n';
    if (chunks.empty()) return document;
    // Sorts a copy of the pointers, as the caller's list is const and may be the shared empty one.
    auto sorted = chunks;
    scoring::sort_chunks_by_score(sorted);
    // The limit counts chunks examined, not chunks written: with a limit of 3 and a blank second
    // chunk, two lines appear and the fourth chunk is not tried.
    const std::size_t examined = std::min(sorted.size(), max_chunks_per_entity == 0 ? 1 : max_chunks_per_entity);
    bool heading = false;
    for (std::size_t i = 0; i < examined; ++i) {
        auto text = platform::text::trim_white_space(sorted[i]->chunk.chunk);
        if (text.empty()) continue;
        // Written with the first chunk that has text, so an entity with only blank chunks gets no
        // empty heading.
        if (!heading) document += "Chunks:\n";
        heading = true;
        document += "- ";
        document += text;
        document += '\n';
    }
    return document;
}

std::vector<std::string> build_rerank_documents(const RetrievalContext& context, std::size_t max_chunks_per_entity) {
    std::vector<std::string> documents;
    if (context.entities.empty()) return documents;
    // Keys and pointers refer into context.chunks, which must not change while this map is in use.
    // Entities and chunks are matched by their common source id.
    std::unordered_map<std::string_view, std::vector<const ChunkCandidate*>> by_source;
    for (const auto& chunk : context.chunks) by_source[chunk.chunk.source_id].push_back(&chunk);
    static const std::vector<const ChunkCandidate*> kNone;
    documents.reserve(context.entities.size());
    for (const auto& entity : context.entities) {
        auto found = by_source.find(entity.entity.source_id);
        documents.push_back(
            format_rerank_document(entity, found == by_source.end() ? kNone : found->second, max_chunks_per_entity));
    }
    return documents;
}

// The new order is that of `results`; nothing is sorted by the blended score afterwards. Entities
// the reranker left out follow in their former order with their fused score untouched. With five
// entities and results for 3 and 1, the order becomes 3, 1, 0, 2, 4, and a keep-top of 3 leaves 3,
// 1, 0.
void apply_rerank_results(RetrievalContext& context, std::vector<reranking::RerankScore> results) {
    if (results.empty() || context.entities.empty()) return;
    std::vector<std::optional<EntityCandidate>> slots;
    slots.reserve(context.entities.size());
    for (auto& entity : context.entities) slots.emplace_back(std::move(entity));
    context.entities.clear();

    std::vector<float> raw;
    raw.reserve(results.size());
    for (const auto& result : results) raw.push_back(result.score);
    // Parallel to `results`, including entries skipped below, so it is read with i and not with
    // the entity index.
    const auto normalised = scoring::min_max_normalize(raw);
    const float w = clamp_unit(context.tuning.rerank_blend_weight);
    const float keep = 1.0f - w;

    std::vector<EntityCandidate> ordered;
    ordered.reserve(slots.size());
    for (std::size_t i = 0; i < results.size() && ordered.size() < slots.size(); ++i) {
        const auto index = results[i].index;
        if (index >= slots.size()) {
            stage_warn(context, "Reranker returned out-of-range index; skipping", {{"result_index", index}});
            continue;
        }
        // An emptied slot means the entity was already placed, so a repeated index is ignored and
        // its first score counts.
        if (!slots[index]) continue;
        auto entity = std::move(*slots[index]);
        slots[index].reset();
        const float r = normalised[i];
        float blended;
        if (context.tuning.rerank_score_only) {
            blended = r;
        } else {
            // With w = 0.6, a normalised score of 1.0 and a fused score of 0.5 give 0.6 + 0.2 =
            // 0.8.
            const float from_reranker = r * w;
            const float from_fused = entity.fused * keep;
            blended = from_reranker + from_fused;
        }
        entity.fused = clamp_unit(blended);
        ordered.push_back(std::move(entity));
    }
    for (auto& slot : slots) {
        if (slot) ordered.push_back(std::move(*slot));
    }
    const auto top = context.tuning.rerank_keep_top;
    // A keep-top of 0 means no cut.
    if (top != 0 && ordered.size() > top) ordered.resize(top);
    context.entities = std::move(ordered);
}

// A failure is logged and goes no further, because the fused order from the earlier stages is
// still usable.
void apply_rerank_outcome(RetrievalContext& context, Result<std::vector<reranking::RerankScore>> outcome) {
    if (!outcome) {
        stage_warn(context, "Reranking failed; continuing with original ordering", {{"error", outcome.error().display()}});
    } else if (outcome->empty()) {
        stage_debug(context, "Reranker returned no results; retaining original ordering");
    } else {
        apply_rerank_results(context, std::move(*outcome));
        stage_debug(context, "Applied reranking adjustments to candidate ordering");
    }
}

asio::awaitable<void> rerank(RetrievalContext& context) {
    if (!context.lease) {
        stage_debug(context, "No reranker lease provided; skipping reranking stage");
        co_return;
    }
    if (context.entities.size() < 2) {
        stage_debug(context, "Skipping reranking stage; less than two entities available");
        co_return;
    }
    auto documents = build_rerank_documents(context, context.tuning.max_chunks_per_entity);
    apply_rerank_outcome(context, co_await context.lease->rerank(context.query, std::move(documents)));
}

}  // namespace composite_retrieval::pipeline::stages
