// main: the web pages, the JSON API and the ingestion worker in one process.
//
// Threads: runtime A (this thread and a pool, one thread per processor) runs start-up and keeps
// the database connection of the shared handle; runtime B, built in the server thread with its
// own pool, runs the accept loop and every request.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdio>
#include <expected>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/error.hpp"
#include "common/storage/db.hpp"
#include "common/storage/db/session_store.hpp"
#include "common/utils/config.hpp"
#include "fatal.hpp"
#include "html_router/html_state.hpp"
#include "html_router/router_factory.hpp"
#include "ingestion_pipeline/worker.hpp"
#include "platform/http/server/serve.hpp"
#include "platform/log/log.hpp"
#include "platform/openai/client.hpp"

namespace main_program {
namespace {

namespace asio = boost::asio;
namespace config = common::utils::config;
namespace db = common::storage::db;
using tcp = asio::ip::tcp;

constexpr std::string_view kTarget = "main";
constexpr auto kSessionSweepInterval = std::chrono::hours(1);

// Start-up fails with whatever failed first; only its debug description is shown.
struct StartupError {
    std::string debug;
};

template <class E>
StartupError startup_error(const E& error) {
    return {error.debug()};
}

// What start-up hands to the server thread, and to the worker its configuration and the web's
// database handle (shared only with a private in-memory engine).
struct Server {
    tcp::acceptor::native_handle_type listener;
    platform::http::Router router;
    std::shared_ptr<const db::SessionStore> session_store;
    config::AppConfig app_config;
    std::shared_ptr<const db::SurrealDbClient> database;
};

unsigned processor_count() { return std::max(1u, std::thread::hardware_concurrency()); }

// Steps 1 to 12; the listener is bound on runtime A.
asio::awaitable<std::expected<Server, StartupError>> async_main() {
    platform::log::init_from_env();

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

    // The reranker pool and the JSON API join here when they exist: the API router is nested under
    // "/api/v1" into the web router, so the web layers keep wrapping unknown paths.
    auto html_state = std::make_shared<const html_router::HtmlState>(
        html_router::HtmlState::create(database, openai_client, session_store, *app_config, nullptr));
    auto router = html_router::html_routes(html_state);

    auto port = std::to_string(app_config->http_port);
    platform::log::info(kTarget, "Starting server listening on 0.0.0.0:" + port);
    tcp::acceptor listener(co_await asio::this_coro::executor);
    boost::system::error_code ec;
    tcp::endpoint endpoint(asio::ip::address_v4::any(), app_config->http_port);
    listener.open(endpoint.protocol(), ec);
    if (!ec) listener.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) listener.bind(endpoint, ec);
    if (!ec) listener.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec)
        co_return Server{listener.release(), std::move(router), std::move(session_store), *app_config,
                         std::move(database)};
    co_return std::unexpected(startup_error(common::error::IoError(ec)));
}

asio::awaitable<void> sweep_sessions(std::shared_ptr<const db::SessionStore> store) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        timer.expires_after(kSessionSweepInterval);
        co_await timer.async_wait(asio::use_awaitable);
        if (auto swept = co_await store->delete_expired(); !swept)
            platform::log::error(kTarget, "Failed to remove expired sessions: " + swept.error().display());
    }
}

asio::awaitable<void> serve_http(tcp::acceptor listener, platform::http::Router router,
                                 std::vector<asio::any_io_executor> loops) {
    try {
        platform::http::ServeOptions options;
        options.log_target = std::string(kTarget);
        options.connection_loops = std::move(loops);
        co_await platform::http::serve(std::move(listener), std::move(router), std::move(options));
    } catch (const std::exception& e) {
        platform::log::error(kTarget, std::string("Server error: ") + e.what());
    }
}

// Runtime B: one event loop per processor, each on its own thread; the first also accepts and
// hands connections out in turn. Serves until serving ends.
void server_thread(Server server) {
    std::vector<std::unique_ptr<asio::io_context>> runtime_b;
    std::vector<asio::any_io_executor> loops;
    for (unsigned i = 0; i < processor_count(); ++i) {
        runtime_b.push_back(std::make_unique<asio::io_context>(1));
        loops.push_back(runtime_b.back()->get_executor());
    }
    using WorkGuard = asio::executor_work_guard<asio::io_context::executor_type>;
    std::vector<WorkGuard> keep_running;
    for (auto& loop : runtime_b) keep_running.push_back(asio::make_work_guard(*loop));
    auto& first = *runtime_b.front();
    tcp::acceptor listener(first, tcp::v4(), server.listener);
    asio::co_spawn(first, sweep_sessions(server.session_store), asio::detached);
    asio::co_spawn(first, serve_http(std::move(listener), std::move(server.router), loops),
                   [&runtime_b](std::exception_ptr) {
                       for (auto& loop : runtime_b) loop->stop();
                   });
    std::vector<std::thread> threads;
    for (std::size_t i = 1; i < runtime_b.size(); ++i) threads.emplace_back([&loop = *runtime_b[i]] { loop.run(); });
    first.run();
    for (auto& thread : threads) thread.join();
}

}  // namespace
}  // namespace main_program

int main() {
    using namespace main_program;
    install_fatal_handler();

    asio::io_context runtime_a;
    auto keep_running = asio::make_work_guard(runtime_a);
    std::vector<std::thread> pool;
    for (unsigned i = 0; i < processor_count(); ++i) pool.emplace_back([&runtime_a] { runtime_a.run(); });

    auto started = asio::co_spawn(runtime_a, async_main(), asio::use_future).get();
    if (!started) {
        keep_running.reset();
        runtime_a.stop();
        for (auto& thread : pool) thread.join();
        std::string line = "Error: " + started.error().debug + "\n";
        std::fputs(line.c_str(), stderr);
        return 1;
    }

    auto worker_config = started->app_config;
    auto worker_db = ingestion_pipeline::shares_web_database(worker_config.surrealdb_address) ? started->database
                                                                                              : nullptr;
    bool server_failed = false;
    std::thread server([&server_failed, server = std::move(*started)]() mutable {
        try {
            server_thread(std::move(server));
        } catch (...) {
            server_failed = true;
        }
    });

    // The ingestion worker runs on one strand of runtime A for the life of the process: a failed
    // worker is logged at ERROR and started again after a growing pause, so pages never accept
    // work that nobody processes.
    asio::co_spawn(asio::make_strand(runtime_a),
                   ingestion_pipeline::run_supervised_worker(std::move(worker_config), std::move(worker_db)),
                   asio::detached);
    server.join();
    if (server_failed) platform::log::error(kTarget, "Server thread panicked: Any { .. }");
    return 0;
}
