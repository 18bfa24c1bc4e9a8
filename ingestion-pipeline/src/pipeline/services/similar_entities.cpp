/*
 * Builds a search query from a text content and runs the composite retrieval with it for that
 * content's user. The query is composed first, then a reranker lease is awaited if there is a
 * pool, and both are handed to the retrieval.
 */
#include "ingestion_pipeline/pipeline/services/similar_entities.hpp"

#include "composite_retrieval/retrieve.hpp"
#include "platform/text/unicode.hpp"

namespace ingestion_pipeline::pipeline::services {

std::string similar_entities_query(const common::storage::types::TextContent& content) {
    std::string query = "content: ";
    // Two limits, in code points and in bytes, keep a long text from growing the query. Category
    // and context are added uncut.
    query += platform::text::first_code_points(content.text, kSimilarityTextCodePoints, kSimilarityTextBytes);
    query += ", category: ";
    query += content.category;
    query += ", user_context: ";
    if (content.context) {
        query += "Some(";
        query += platform::text::debug_quote(*content.context);
        query += ')';
    } else {
        query += "None";
    }
    return query;
}

boost::asio::awaitable<common::Result<std::vector<composite_retrieval::RetrievedEntity>>> retrieve_similar_entities(
    const common::storage::db::SurrealDbClient& db, const platform::openai::Client& openai,
    const std::shared_ptr<composite_retrieval::reranking::RerankerPool>& reranker_pool,
    const common::storage::types::TextContent& content) {
    const std::string query = similar_entities_query(content);
    // Stays empty when there is no pool, and the retrieval is then called without a lease.
    std::optional<composite_retrieval::reranking::RerankerLease> lease;
    if (reranker_pool) {
        auto checkout = reranker_pool->checkout();
        lease.emplace(co_await std::move(checkout));
    }
    auto run = composite_retrieval::retrieve_entities(db, openai, query, content.user_id, std::move(lease));
    co_return co_await std::move(run);
}

}  // namespace ingestion_pipeline::pipeline::services
