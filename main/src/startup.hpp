#pragma once
// The start-up both programs share: logging, configuration, database with migrations and session
// store, model client, the optional reranker pool, web state, API state, the one router (the web
// routes with their layers, and the JSON API nested under "/api/v1" after them, so API requests get
// no cookie session, visit counting or same-origin check while unknown paths still get the web's
// answer), the start line and the bound listener. Each step runs after the one before; the first
// failure ends it. Before the listener is bound, the upload temporaries that ended processes left
// are removed.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "common/storage/db/session_store.hpp"
#include "common/utils/config.hpp"
#include "composite_retrieval/reranking/pool.hpp"
#include "platform/http/server/router.hpp"
#include "platform/log/log.hpp"
#include "platform/openai/client.hpp"

namespace main_program {

// Start-up fails with whatever failed first; only its debug description is shown.
struct StartupError {
    std::string debug;
};

struct Started {
    common::utils::config::AppConfig config;
    // Bound and listening on the executor that ran start-up.
    boost::asio::ip::tcp::acceptor listener;
    platform::http::Router router;
    std::shared_ptr<const common::storage::db::SessionStore> session_store;
    // Also in the web state; the ingestion worker shares it. Null with reranking off.
    std::shared_ptr<composite_retrieval::reranking::RerankerPool> reranker_pool;
    std::shared_ptr<const common::storage::db::SurrealDbClient> database;  // the web's handle
    std::shared_ptr<const platform::openai::Client> openai_client;          // the web's
};

// `log_target` names the program in the start line ("main", "server"); `log_output` is where
// its log lines go.
boost::asio::awaitable<std::expected<Started, StartupError>> start_up(
    std::string_view log_target, platform::log::Output log_output = platform::log::Output::StandardError);

// Removes expired sessions every hour, for as long as the program runs; failures are logged.
boost::asio::awaitable<void> sweep_sessions(std::shared_ptr<const common::storage::db::SessionStore> store,
                                            std::string log_target);

}  // namespace main_program
