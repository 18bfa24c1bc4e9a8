// The knowledge page and its graph.

#include "routes/knowledge/handlers.hpp"

namespace html_router::routes {

asio::awaitable<PageResult> show_knowledge_page(RequireUser, http::Query<KnowledgeFilterParams>) { co_return not_built_page(); }

asio::awaitable<PageResult> get_knowledge_graph_json(RequireUser, http::Query<KnowledgeFilterParams>) { co_return not_built_page(); }

}  // namespace html_router::routes
