#pragma once
// The handlers of the knowledge routes, one function per route, named as in routes.cpp.

#include "html_router/html_state.hpp"
#include "html_router/routes/knowledge/forms.hpp"
#include "routes/page_handler.hpp"

namespace html_router::routes {

using WebState = http::State<HtmlState>;

// knowledge_page.cpp: the knowledge page and its graph.
asio::awaitable<PageResult> show_knowledge_page(WebState state, RequireUser user, http::Request& request,
                                                http::Query<KnowledgeFilterParams> query);
asio::awaitable<PageResult> get_knowledge_graph_json(WebState state, RequireUser user,
                                                     http::Query<KnowledgeFilterParams> query);

// entities.cpp: creating, editing and deleting entities.
asio::awaitable<PageResult> show_new_knowledge_entity_form(WebState state, RequireUser user);
asio::awaitable<PageResult> create_knowledge_entity(WebState state, RequireUser user,
                                                    http::Form<CreateKnowledgeEntityParams> form);
asio::awaitable<PageResult> show_edit_knowledge_entity_form(WebState state, RequireUser user, PathText id);
asio::awaitable<PageResult> delete_knowledge_entity(WebState state, RequireUser user, PathText id);
asio::awaitable<PageResult> patch_knowledge_entity(WebState state, RequireUser user, PathText id,
                                                   http::Form<PatchKnowledgeEntityParams> form);

// suggestions.cpp: suggested relationships for an entity being written.
asio::awaitable<PageResult> suggest_knowledge_relationships(WebState state, RequireUser user,
                                                            http::Form<RelationshipSuggestionParams> form);

// relationships.cpp: relationships between entities.
asio::awaitable<PageResult> save_knowledge_relationship(WebState state, RequireUser user,
                                                        http::Form<SaveRelationshipParams> form);
asio::awaitable<PageResult> delete_knowledge_relationship(WebState state, RequireUser user, PathText id);

}  // namespace html_router::routes
