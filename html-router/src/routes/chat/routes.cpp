// Conversations with the knowledge base.

#include "html_router/routes/routes.hpp"
#include "routes/chat/handlers.hpp"

namespace html_router::routes {

// Pairs each chat method and path with its handler. GET /chat/sidebar and GET
// /chat/response-stream also fit the pattern /chat/{id}, which is listed before them, so the table
// needs a router that prefers a fixed segment to a parameter, whatever the order of the entries.
RouteTable chat_routes() {
    return {
        VELKA_PAGE_ROUTE(get, "/chat", show_chat_base),
        VELKA_PAGE_ROUTE(post, "/chat", new_chat_user_message),
        VELKA_PAGE_ROUTE(get, "/chat/{id}", show_existing_chat),
        VELKA_PAGE_ROUTE(post, "/chat/{id}", new_user_message),
        VELKA_PAGE_ROUTE(delete_, "/chat/{id}", delete_conversation),
        VELKA_PAGE_ROUTE(get, "/chat/{id}/title", show_conversation_editing_title),
        VELKA_PAGE_ROUTE(patch, "/chat/{id}/title", patch_conversation_title),
        VELKA_PAGE_ROUTE(get, "/chat/sidebar", reload_sidebar),
        VELKA_PAGE_ROUTE(post, "/initialized-chat", new_chat_from_answer),
        VELKA_PAGE_ROUTE(get, "/chat/response-stream", get_response_stream),
        VELKA_PAGE_ROUTE(get, "/chat/reference/{id}", show_reference_tooltip),
    };
}

}  // namespace html_router::routes
