/*
 * Builds the router of the knowledge routes: the page and its graph data, the entities and the
 * relationships between them. Each route is registered through not_built, whose template arguments
 * list what the request has to supply. RequireUser comes first on every route, followed where
 * needed by the query filter, the path id and the form, in that order.
 */
#include "html_router/middlewares/auth_middleware.hpp"
#include "html_router/routes/forms.hpp"
#include "html_router/routes/not_built.hpp"
#include "html_router/routes/routes.hpp"

namespace html_router::routes {

Router knowledge_routes() {
    using http::Form;
    using Id = http::Path<std::string>;
    using Filter = http::Query<KnowledgeFilterParams>;
    Router router;
    // The page and its graph take the same filter type, so one query string can serve both.
    router.get("/knowledge", not_built<RequireUser, Filter>());
    router.get("/knowledge/graph.json", not_built<RequireUser, Filter>());
    router.get("/knowledge-entity/new", not_built<RequireUser>());
    router.post("/knowledge-entity", not_built<RequireUser, Form<CreateKnowledgeEntityParams>>());
    router.get("/knowledge-entity/{id}", not_built<RequireUser, Id>());
    router.del("/knowledge-entity/{id}", not_built<RequireUser, Id>());
    router.patch("/knowledge-entity/{id}", not_built<RequireUser, Id, Form<PatchKnowledgeEntityParams>>());
    router.post("/knowledge-entity/suggestions", not_built<RequireUser, Form<RelationshipSuggestionParams>>());
    router.post("/knowledge-relationship", not_built<RequireUser, Form<SaveRelationshipParams>>());
    router.del("/knowledge-relationship/{id}", not_built<RequireUser, Id>());
    return router;
}

}  // namespace html_router::routes
