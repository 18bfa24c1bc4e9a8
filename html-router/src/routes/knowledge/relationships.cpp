// Relationships between entities.

#include "routes/knowledge/handlers.hpp"

namespace html_router::routes {

asio::awaitable<PageResult> save_knowledge_relationship(RequireUser, http::Form<SaveRelationshipParams>) { co_return not_built_page(); }

asio::awaitable<PageResult> delete_knowledge_relationship(RequireUser, PathText) { co_return not_built_page(); }

}  // namespace html_router::routes
