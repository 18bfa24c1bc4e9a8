/*
 * Assembles the state that handlers and layers share: the collaborators passed in are moved into
 * it, while the template engine and the user cache are made here, once per call.
 */
#include "html_router/html_state.hpp"

#include "html_router/session/auth_session.hpp"
#include "html_router_templates.hpp"
#include "platform/log/log.hpp"

namespace html_router {

HtmlState HtmlState::create(std::shared_ptr<const SurrealDbClient> db,
                            std::shared_ptr<const platform::openai::Client> openai_client,
                            std::shared_ptr<const SessionStore> session_store, common::utils::config::AppConfig config,
                            std::shared_ptr<RerankerPool> reranker_pool) {
    auto engine = std::make_shared<const TemplateEngine>(
        common::utils::template_engine::create_template_engine(html_router::templates::files()));
    platform::log::debug("html_router::html_state", "Template engine created for html_router.");
    // These values match HtmlState's members by position, so a member added or moved there needs
    // the same change here.
    return HtmlState{std::move(config),        std::move(db),           std::move(openai_client),
                     std::move(engine),        std::move(session_store), std::move(reranker_pool),
                     std::make_shared<session::UserCache>()};
}

}  // namespace html_router
