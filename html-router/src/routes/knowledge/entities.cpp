// Creating, editing and deleting entities.

#include "routes/knowledge/handlers.hpp"

namespace html_router::routes {

asio::awaitable<PageResult> show_new_knowledge_entity_form(RequireUser) { co_return not_built_page(); }

asio::awaitable<PageResult> create_knowledge_entity(RequireUser, http::Form<CreateKnowledgeEntityParams>) { co_return not_built_page(); }

asio::awaitable<PageResult> show_edit_knowledge_entity_form(RequireUser, PathText) { co_return not_built_page(); }

asio::awaitable<PageResult> delete_knowledge_entity(RequireUser, PathText) { co_return not_built_page(); }

asio::awaitable<PageResult> patch_knowledge_entity(RequireUser, PathText, http::Form<PatchKnowledgeEntityParams>) { co_return not_built_page(); }

}  // namespace html_router::routes
