#pragma once
// The ingestion pipeline's related-entity step: the owner's existing knowledge entities that
// resemble a new content, found by hybrid retrieval, for the enrichment prompt.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/storage/db.hpp"
#include "common/storage/types/text_content.hpp"
#include "composite_retrieval/reranking/pool.hpp"
#include "composite_retrieval/retrieved.hpp"
#include "platform/openai/client.hpp"

namespace ingestion_pipeline::pipeline::services {

// The embedding service refuses long inputs, so a large document is searched by its beginning.
// A byte-level tokenizer gives at most one token per byte, so the bytes are bounded too: 8,000
// characters of a dense script would pass the model's 8,191 tokens.
inline constexpr std::size_t kSimilarityTextCodePoints = 8000;
inline constexpr std::size_t kSimilarityTextBytes = 8000;

// "content: " + the text's first 8,000 code points within 8,000 bytes + ", category: " + the category +
// ", user_context: " + the context's debug form (None, or Some("…") escaped).
std::string similar_entities_query(const common::storage::types::TextContent& content);

// Takes a lease when there is a pool (waiting for a permit, without a time limit), then runs
// retrieve_entities for the content's owner; the result or the retrieval's error unchanged.
boost::asio::awaitable<common::Result<std::vector<composite_retrieval::RetrievedEntity>>> retrieve_similar_entities(
    const common::storage::db::SurrealDbClient& db, const platform::openai::Client& openai,
    const std::shared_ptr<composite_retrieval::reranking::RerankerPool>& reranker_pool,
    const common::storage::types::TextContent& content);

}  // namespace ingestion_pipeline::pipeline::services
