#pragma once
// The web state: built once at start-up, immutable afterwards, and handed to every page handler
// and layer of the web router (handlers read it with platform::http::State<HtmlState>). It holds
// the configuration and the long-lived shared handles start-up made, and the template engine
// with every embedded page template, which it builds itself.

#include <memory>

#include "common/storage/db.hpp"
#include "common/storage/db/session_store.hpp"
#include "common/utils/config.hpp"
#include "common/utils/template_engine.hpp"
#include "platform/openai/client.hpp"

namespace composite_retrieval::reranking {
class RerankerPool;
}

namespace html_router::session {
class UserCache;
}

namespace html_router {

using common::storage::db::SessionStore;
using common::storage::db::SurrealDbClient;
using common::utils::template_engine::TemplateEngine;
using composite_retrieval::reranking::RerankerPool;

struct HtmlState {
    common::utils::config::AppConfig config;
    std::shared_ptr<const SurrealDbClient> db_handle;
    std::shared_ptr<const platform::openai::Client> openai_client;
    std::shared_ptr<const TemplateEngine> templates;
    std::shared_ptr<const SessionStore> session_store;
    std::shared_ptr<RerankerPool> reranker_pool;  // only with reranking enabled
    // The users the authentication layer loaded; what changes or deletes a user forgets it here.
    std::shared_ptr<session::UserCache> user_cache;

    // Builds the template engine from every embedded template and logs DEBUG "Template engine
    // created for html_router." (an invalid template stops the program: a defect of the build).
    static HtmlState create(std::shared_ptr<const SurrealDbClient> db,
                            std::shared_ptr<const platform::openai::Client> openai_client,
                            std::shared_ptr<const SessionStore> session_store, common::utils::config::AppConfig config,
                            std::shared_ptr<RerankerPool> reranker_pool);

    const SurrealDbClient& db() const { return *db_handle; }
    const TemplateEngine& template_engine() const { return *templates; }
};

}  // namespace html_router
