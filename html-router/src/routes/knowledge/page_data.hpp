#pragma once
// The knowledge page's filters, its entity selection and the contexts of the page and of its
// fragments (entity list, relationship table), read fresh from the database each time. Entities
// come without their embeddings.

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/storage/db.hpp"
#include "common/storage/types/user.hpp"
#include "common/utils/template_engine.hpp"
#include "html_router/routes/knowledge/forms.hpp"

namespace html_router::routes {

using common::storage::types::KnowledgeEntity;
using common::storage::types::KnowledgeRelationship;
using common::storage::types::User;
using common::utils::template_engine::Value;

// Trimmed; blank, or "none" in any letter case, is no filter; one pair of matching quotes around
// the value is dropped.
std::optional<std::string> normalize_filter_value(std::optional<std::string> value);

// Both filter values normalised, the page kept.
KnowledgeFilterParams normalized(KnowledgeFilterParams params);

// The category filter wins over the type filter; neither lists all of the user's entities.
boost::asio::awaitable<common::Result<std::vector<KnowledgeEntity>>> fetch_filtered_entities(
    const common::storage::db::SurrealDbClient& db, const std::string& user_id, const KnowledgeFilterParams& filters);

// The relationships whose two ends are both among the entities, in their order.
std::vector<KnowledgeRelationship> relationships_among(const std::vector<KnowledgeEntity>& entities,
                                                       std::vector<KnowledgeRelationship> relationships);

// The context of "knowledge/base.html" for normalised filters.
boost::asio::awaitable<common::Result<Value>> build_knowledge_page_data(const common::storage::db::SurrealDbClient& db,
                                                                        const User& user,
                                                                        const KnowledgeFilterParams& filters);

// The context of "knowledge/entity_list.html": the unfiltered first page.
boost::asio::awaitable<common::Result<Value>> entity_list_data(const common::storage::db::SurrealDbClient& db,
                                                               const User& user);

// The context of "knowledge/relationship_table.html": all of the user's entities and edges.
boost::asio::awaitable<common::Result<Value>> relationship_table_data(const common::storage::db::SurrealDbClient& db,
                                                                      const User& user);

}  // namespace html_router::routes
