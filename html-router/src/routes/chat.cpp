/*
 * Registers the chat paths on a Router, each answered through not_built. The template arguments
 * name what a route takes from the request: RequireUser comes first throughout, then the path id,
 * then the form or query. GET "/chat/sidebar" also fits the earlier "/chat/{id}" pattern, so
 * reaching it depends on the router preferring literal segments.
 */
#include "html_router/middlewares/auth_middleware.hpp"
#include "html_router/routes/forms.hpp"
#include "html_router/routes/not_built.hpp"
#include "html_router/routes/routes.hpp"

namespace html_router::routes {

Router chat_routes() {
    using http::Form;
    using Id = http::Path<std::string>;
    Router router;
    router.get("/chat", not_built<RequireUser>());
    router.post("/chat", not_built<RequireUser, Form<ChatMessageForm>>());
    router.get("/chat/{id}", not_built<RequireUser, Id>());
    router.post("/chat/{id}", not_built<RequireUser, Id, Form<ChatMessageForm>>());
    router.del("/chat/{id}", not_built<RequireUser, Id>());
    router.get("/chat/{id}/title", not_built<RequireUser, Id>());
    router.patch("/chat/{id}/title", not_built<RequireUser, Id, Form<ChatTitleForm>>());
    router.get("/chat/sidebar", not_built<RequireUser>());
    router.post("/initialized-chat", not_built<RequireUser, Form<NewChatFromAnswerParams>>());
    router.get("/chat/response-stream", not_built<RequireUser, http::Query<ResponseStreamQuery>>());
    router.get("/chat/reference/{id}", not_built<RequireUser, Id>());
    return router;
}

}  // namespace html_router::routes
