// main: the web pages, the JSON API and the ingestion worker in one process.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <exception>
#include <expected>
#include <optional>
#include <string>

#include "common/storage/db.hpp"
#include "common/utils/config.hpp"
#include "fatal.hpp"
#include "platform/log/log.hpp"

namespace main_program {
namespace {

namespace asio = boost::asio;
namespace config = common::utils::config;
using common::storage::db::SurrealDbClient;

// Start-up fails with whatever failed first; only its debug description is shown.
struct StartupError {
    std::string debug;
};

template <class E>
StartupError startup_error(const E& error) {
    return {error.debug()};
}

using StartupResult = std::expected<void, StartupError>;

asio::awaitable<StartupResult> async_main() {
    platform::log::init_from_env();

    auto app_config = config::get_config();
    if (!app_config) co_return std::unexpected(startup_error(app_config.error()));

    auto connected = co_await SurrealDbClient::connect(app_config->surrealdb_address, app_config->surrealdb_username,
                                                       app_config->surrealdb_password,
                                                       app_config->surrealdb_namespace,
                                                       app_config->surrealdb_database);
    if (!connected) co_return std::unexpected(startup_error(connected.error()));
    // Copies share the connection: this one handle is what the web and API states will hold.
    const SurrealDbClient db = std::move(*connected);

    auto migrated = co_await db.apply_migrations();
    if (!migrated) co_return std::unexpected(startup_error(migrated.error()));

    std::fputs("Velka: configuration read, database ready; the web server and ingestion worker are not "
               "part of this build yet, so the program stops here.\n",
               stderr);
    co_return StartupResult{};
}

// Runtime A: an io_context on the main thread. Its run() would not return while a connection
// still reads, so the start-up coroutine stops it when it ends.
StartupResult run_runtime_a() {
    asio::io_context runtime;
    std::optional<StartupResult> result;
    asio::co_spawn(runtime, async_main(), [&](std::exception_ptr failure, StartupResult outcome) {
        runtime.stop();
        if (failure) std::rethrow_exception(failure);  // reaches the fatal handler
        result = std::move(outcome);
    });
    runtime.run();
    if (!result) fatal_stop("fatal error: the start-up task ended without a result");
    return std::move(*result);
}

}  // namespace
}  // namespace main_program

int main() {
    main_program::install_fatal_handler();
    auto result = main_program::run_runtime_a();
    if (!result) {
        std::string line = "Error: " + result.error().debug + "\n";
        std::fputs(line.c_str(), stderr);
        return 1;
    }
    return 0;
}
