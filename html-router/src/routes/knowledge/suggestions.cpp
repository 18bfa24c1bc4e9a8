// Suggested relationships for an entity being written.

#include "routes/knowledge/handlers.hpp"

namespace html_router::routes {

asio::awaitable<PageResult> suggest_knowledge_relationships(RequireUser, http::Form<RelationshipSuggestionParams>) { co_return not_built_page(); }

}  // namespace html_router::routes
