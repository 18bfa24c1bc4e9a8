#include "routes/admin/reembedding.hpp"

#include <atomic>

#include "common/storage/types/knowledge_entity.hpp"
#include "common/storage/types/text_chunk.hpp"
#include "platform/log/log.hpp"

namespace html_router::routes {

namespace {

constexpr std::string_view kLogTarget = "html_router::routes::admin::handlers";

std::atomic<bool> g_running{false};

}  // namespace

std::optional<ReembeddingClaim> ReembeddingClaim::try_claim() {
    if (g_running.exchange(true)) return std::nullopt;
    return ReembeddingClaim();
}

bool ReembeddingClaim::running() { return g_running.load(); }

ReembeddingClaim::~ReembeddingClaim() {
    if (held_) g_running.store(false);
}

boost::asio::awaitable<void> run_reembedding_task(std::shared_ptr<const common::storage::db::SurrealDbClient> db,
                                                  std::shared_ptr<const platform::openai::Client> ai, std::string model,
                                                  std::uint32_t dimensions, [[maybe_unused]] ReembeddingClaim claim) {
    using common::storage::types::KnowledgeEntity;
    using common::storage::types::TextChunk;
    auto chunks = co_await TextChunk::update_all_embeddings(*db, *ai, model, dimensions);
    if (!chunks)
        platform::log::error(kLogTarget, "Background re-embedding task failed for TextChunks: " + chunks.error().display());
    auto entities = co_await KnowledgeEntity::update_all_embeddings(*db, *ai, model, dimensions);
    if (!entities)
        platform::log::error(kLogTarget,
                             "Background re-embedding task failed for KnowledgeEntities: " + entities.error().display());
}

}  // namespace html_router::routes
