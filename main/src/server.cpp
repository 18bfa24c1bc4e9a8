// server: the web pages and the JSON API over one database, without the ingestion worker; the
// tasks it queues wait for a `main` on the same database.
//
// Threads: the main thread runs start-up and then the accept loop (the database connection of
// the shared handle lives there too); the runtime is two event loops, each on a thread of its
// own, which run every connection, every request and every task a handler spawns.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <expected>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "allocator_tunables.hpp"
#include "fatal.hpp"
#include "platform/http/server/serve.hpp"
#include "startup.hpp"

namespace main_program {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kTarget = "server";
constexpr unsigned kRuntimeThreads = 2;

// Start-up, then serving until it fails; serving does not end on its own.
asio::awaitable<std::expected<void, StartupError>> async_main(std::vector<asio::any_io_executor> loops) {
    auto started = co_await start_up(kTarget, platform::log::Output::StandardOutput);
    if (!started) co_return std::unexpected(std::move(started.error()));
    asio::co_spawn(loops.front(), sweep_sessions(started->session_store, std::string(kTarget)), asio::detached);
    platform::http::ServeOptions options;
    options.log_target = std::string(kTarget);
    options.connection_loops = std::move(loops);
    try {
        co_await platform::http::serve(std::move(started->listener), std::move(started->router), std::move(options));
    } catch (const std::exception& e) {
        co_return std::unexpected(StartupError{e.what()});
    }
    co_return std::expected<void, StartupError>{};
}

// The two loops of the runtime, each run by its own thread until stop().
class Runtime {
public:
    Runtime() {
        for (unsigned i = 0; i < kRuntimeThreads; ++i) {
            loops_.push_back(std::make_unique<asio::io_context>(1));
            keep_running_.push_back(asio::make_work_guard(*loops_.back()));
        }
        try {
            for (auto& loop : loops_) threads_.emplace_back([&loop = *loop] { loop.run(); });
        } catch (const std::system_error& e) {
            fatal_stop(std::string("Failed building the Runtime: ") + e.what());
        }
    }
    ~Runtime() { stop(); }

    std::vector<asio::any_io_executor> executors() const {
        std::vector<asio::any_io_executor> out;
        for (const auto& loop : loops_) out.push_back(loop->get_executor());
        return out;
    }

    void stop() {
        keep_running_.clear();
        for (auto& loop : loops_) loop->stop();
        for (auto& thread : threads_)
            if (thread.joinable()) thread.join();
    }

private:
    std::vector<std::unique_ptr<asio::io_context>> loops_;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keep_running_;
    std::vector<std::thread> threads_;
};

}  // namespace
}  // namespace main_program

int main(int, char** argv) {
    using namespace main_program;
    start_with_allocator_tunables(argv);
    install_fatal_handler();

    Runtime runtime;
    asio::io_context main_thread(1);
    std::expected<void, StartupError> result;
    asio::co_spawn(main_thread, async_main(runtime.executors()),
                   [&result](std::exception_ptr thrown, std::expected<void, StartupError> ended) {
                       if (thrown) std::rethrow_exception(thrown);
                       result = std::move(ended);
                   });
    main_thread.run();

    // What start-up made is released and the runtime shut down before the report.
    runtime.stop();
    if (!result) {
        std::string line = "Error: " + result.error().debug + "\n";
        std::fputs(line.c_str(), stderr);
        return 1;
    }
    return 0;
}
