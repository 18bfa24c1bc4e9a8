// The knowledge entities, their relationships and the graph.

#include "html_router/routes/routes.hpp"
#include "routes/knowledge/handlers.hpp"

namespace html_router::routes {

// Belongs to the protected tables. router_of registers the entries in the order written here and
// records the handler's name on the request before running it.
RouteTable knowledge_routes() {
    // The literal path "/knowledge-entity/new" also has the shape of "/knowledge-entity/{id}"
    // under the same method, and it stands before it. Keep that in mind when adding another fixed
    // segment under a path with a placeholder.
    return {
        VELKA_PAGE_ROUTE(get, "/knowledge", show_knowledge_page),
        VELKA_PAGE_ROUTE(get, "/knowledge/graph.json", get_knowledge_graph_json),
        VELKA_PAGE_ROUTE(get, "/knowledge-entity/new", show_new_knowledge_entity_form),
        VELKA_PAGE_ROUTE(post, "/knowledge-entity", create_knowledge_entity),
        VELKA_PAGE_ROUTE(get, "/knowledge-entity/{id}", show_edit_knowledge_entity_form),
        VELKA_PAGE_ROUTE(delete_, "/knowledge-entity/{id}", delete_knowledge_entity),
        VELKA_PAGE_ROUTE(patch, "/knowledge-entity/{id}", patch_knowledge_entity),
        VELKA_PAGE_ROUTE(post, "/knowledge-entity/suggestions", suggest_knowledge_relationships),
        VELKA_PAGE_ROUTE(post, "/knowledge-relationship", save_knowledge_relationship),
        VELKA_PAGE_ROUTE(delete_, "/knowledge-relationship/{id}", delete_knowledge_relationship),
    };
}

}  // namespace html_router::routes
