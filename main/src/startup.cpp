/*
 * Brings up what serving needs in one coroutine, where each step that can fail yields an expected
 * and the first error is returned as its debug text. The database handle, session store and model
 * client are shared pointers because the web state holds them alongside the Started value handed
 * to the caller. The listener is opened last, so no client can connect before migrations and
 * routes are ready. A separate endless coroutine purges expired sessions and shares only the
 * session store with the rest.
 */
#include "startup.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "api_router/api_router.hpp"
#include "api_router/api_state.hpp"
#include "common/error.hpp"
#include "common/storage/db.hpp"
#include "common/storage/types/uploaded_file.hpp"
#include "composite_retrieval/reranking/pool.hpp"
#include "html_router/html_state.hpp"
#include "html_router/router_factory.hpp"
#include "platform/log/log.hpp"
#include "platform/openai/client.hpp"

namespace main_program {
namespace {

namespace asio = boost::asio;
namespace config = common::utils::config;
namespace db = common::storage::db;
using tcp = asio::ip::tcp;

constexpr auto kSessionSweepInterval = std::chrono::hours(1);

template <class E>
StartupError startup_error(const E& error) {
    return {error.debug()};
}

// Every step runs only while ec is clear, so the first failure is the one reported, and a socket
// already opened is closed when listener goes out of scope.
std::expected<tcp::acceptor, StartupError> bind_listener(asio::any_io_executor executor, std::uint16_t port) {
    tcp::acceptor listener(executor);
    boost::system::error_code ec;
    tcp::endpoint endpoint(asio::ip::address_v4::any(), port);
    listener.open(endpoint.protocol(), ec);
    // Has to come between open and bind: it lets a restarted program take the port while
    // connections of the previous run linger in TIME_WAIT.
    if (!ec) listener.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) listener.bind(endpoint, ec);
    if (!ec) listener.listen(1024, ec);
    if (ec) return std::unexpected(startup_error(common::error::IoError(ec)));
    return listener;
}

}  // namespace

// log_target is a view kept across suspensions, so its characters must outlive the coroutine; both
// programs pass constants.
asio::awaitable<std::expected<Started, StartupError>> start_up(std::string_view log_target,
                                                               platform::log::Output log_output) {
    platform::log::init_from_env(log_output);

    auto app_config = config::get_config();
    if (!app_config) co_return std::unexpected(startup_error(app_config.error()));

    auto connected = co_await db::SurrealDbClient::connect(app_config->surrealdb_address, app_config->surrealdb_username,
                                                           app_config->surrealdb_password, app_config->surrealdb_namespace,
                                                           app_config->surrealdb_database);
    if (!connected) co_return std::unexpected(startup_error(connected.error()));
    auto database = std::make_shared<const db::SurrealDbClient>(std::move(*connected));

    auto migrated = co_await database->apply_migrations();
    if (!migrated) co_return std::unexpected(startup_error(migrated.error()));

    auto store = co_await db::create_session_store(*database);
    if (!store) co_return std::unexpected(startup_error(store.error()));
    auto session_store = std::make_shared<const db::SessionStore>(std::move(*store));

    auto openai_client =
        std::make_shared<const platform::openai::Client>(app_config->openai_api_key, app_config->openai_base_url);

    // Synchronous: the first start with an empty cache downloads the model here.
    auto reranker_pool = composite_retrieval::reranking::RerankerPool::maybe_from_config(*app_config);
    // Two levels are tested apart: an error ends start-up, while a null pool inside a successful
    // result means reranking is off and goes on.
    if (!reranker_pool) co_return std::unexpected(startup_error(reranker_pool.error()));

    auto html_state = std::make_shared<const html_router::HtmlState>(
        html_router::HtmlState::create(database, openai_client, session_store, *app_config, *reranker_pool));
    auto api_state = std::make_shared<const api_router::ApiState>(api_router::ApiState{database, *app_config});

    auto router = html_router::html_routes(html_state);
    router.nest("/api/v1", api_router::build_api_router(std::move(api_state)));

    // Before any upload is taken: what a killed run was receiving is still in the temporary folder.
    common::storage::types::remove_ended_uploads();

    platform::log::info(log_target, "Starting server listening on 0.0.0.0:" + std::to_string(app_config->http_port));
    auto listener = bind_listener(co_await asio::this_coro::executor, app_config->http_port);
    if (!listener) co_return std::unexpected(std::move(listener.error()));
    // Moving is left to this point because the states and the port reads above still use
    // app_config, database and the others.
    co_return Started{std::move(*app_config), std::move(*listener), std::move(router), std::move(session_store),
                      std::move(*reranker_pool), std::move(database), std::move(openai_client)};
}

// Both parameters are taken by value so that the coroutine's frame owns them: it is spawned
// detached and outlives the caller's locals.
asio::awaitable<void> sweep_sessions(std::shared_ptr<const db::SessionStore> store, std::string log_target) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        // The wait is set again only after a sweep ends, so sweeps never overlap: one that takes 2
        // minutes puts the next 62 minutes after its own start.
        timer.expires_after(kSessionSweepInterval);
        co_await timer.async_wait(asio::use_awaitable);
        if (auto swept = co_await store->delete_expired(); !swept)
            platform::log::error(log_target, "Failed to remove expired sessions: " + swept.error().display());
    }
}

}  // namespace main_program
