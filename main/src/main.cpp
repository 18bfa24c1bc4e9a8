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
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <unistd.h>
#include <cstdio>
#include <expected>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/storage/db/session_store.hpp"
#include "allocator_tunables.hpp"
#include "fatal.hpp"
#include "html_router/routes/reembedding.hpp"
#include "ingestion_pipeline/utils/url_text_retrieval.hpp"
#include "ingestion_pipeline/worker.hpp"
#include "platform/http/server/serve.hpp"
#include "platform/log/log.hpp"
#include "startup.hpp"

namespace main_program {
namespace {

namespace asio = boost::asio;
namespace db = common::storage::db;
using tcp = asio::ip::tcp;

constexpr std::string_view kTarget = "main";

// What start-up hands to the server thread, and to the worker its configuration, the reranker
// pool and the web's database handle (shared only with a private in-memory engine).
struct Server {
    tcp::acceptor::native_handle_type listener;
    platform::http::Router router;
    std::shared_ptr<const db::SessionStore> session_store;
    common::utils::config::AppConfig config;
    std::shared_ptr<const db::SurrealDbClient> database;
    std::shared_ptr<composite_retrieval::reranking::RerankerPool> reranker_pool;
    std::shared_ptr<const platform::openai::Client> openai_client;
};

unsigned processor_count() { return std::max(1u, std::thread::hardware_concurrency()); }

// The shared start-up; the listener is bound on runtime A.
asio::awaitable<std::expected<Server, StartupError>> async_main() {
    auto started = co_await start_up(kTarget);
    if (!started) co_return std::unexpected(std::move(started.error()));
    co_return Server{started->listener.release(), std::move(started->router), std::move(started->session_store),
                     std::move(started->config), std::move(started->database), std::move(started->reranker_pool),
                     std::move(started->openai_client)};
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
    asio::co_spawn(first, sweep_sessions(server.session_store, std::string(kTarget)), asio::detached);
    // A re-embedding that a stop cut short (here or in another program) is finished here, on the
    // runtime that runs the ones the administration page starts.
    asio::co_spawn(first, html_router::routes::resume_reembedding(server.database, server.openai_client),
                   asio::detached);
    asio::co_spawn(first, serve_http(std::move(listener), std::move(server.router), loops),
                   [&runtime_b](std::exception_ptr) {
                       for (auto& loop : runtime_b) loop->stop();
                   });
    std::vector<std::thread> threads;
    try {
        for (std::size_t i = 1; i < runtime_b.size(); ++i) threads.emplace_back([&loop = *runtime_b[i]] { loop.run(); });
    } catch (...) {
        // Runtime B cannot be built whole: stop what started of it, so the thread ends in order.
        for (auto& loop : runtime_b) loop->stop();
        for (auto& thread : threads) thread.join();
        throw;
    }
    first.run();
    for (auto& thread : threads) thread.join();
}

}  // namespace
}  // namespace main_program

int main(int, char** argv) {
    using namespace main_program;
    start_with_allocator_tunables(argv);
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

    ingestion_pipeline::utils::url_text_retrieval::prepare_captures(::geteuid() == 0);
    auto worker_config = started->config;
    auto worker_db = ingestion_pipeline::shares_web_database(worker_config.surrealdb_address) ? started->database
                                                                                              : nullptr;
    auto worker_pool = started->reranker_pool;
    // The server thread's end is logged when it happens; the worker goes on without HTTP.
    std::thread server([server = std::move(*started)]() mutable {
        try {
            server_thread(std::move(server));
        } catch (const std::exception& e) {
            platform::log::error(kTarget, "Server thread panicked: Any { .. }", {{"reason", e.what()}});
        } catch (...) {
            platform::log::error(kTarget, "Server thread panicked: Any { .. }");
        }
    });

    // The ingestion worker runs on one strand of runtime A for the life of the process: a failed
    // worker is logged at ERROR and started again after a growing pause, so pages never accept
    // work that nobody processes.
    std::promise<void> worker_ended;
    asio::co_spawn(asio::make_strand(runtime_a),
                   ingestion_pipeline::run_supervised_worker(std::move(worker_config), std::move(worker_db),
                                                             std::move(worker_pool)),
                   [&worker_ended](std::exception_ptr) { worker_ended.set_value(); });
    // In order: the worker, then the server thread, then runtime A, whose threads must be joined
    // before returning.
    worker_ended.get_future().wait();
    server.join();
    keep_running.reset();
    runtime_a.stop();
    for (auto& thread : pool) thread.join();
    return 0;
}
