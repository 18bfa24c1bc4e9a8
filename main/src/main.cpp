// main: the web pages, the JSON API and the ingestion worker in one process.

#include <cstdio>
#include <expected>
#include <string>

#include "common/utils/config.hpp"
#include "fatal.hpp"
#include "platform/log/log.hpp"

namespace main_program {
namespace {

namespace config = common::utils::config;

// Start-up fails with whatever failed first; only its debug description is shown.
struct StartupError {
    std::string debug;
};

template <class E>
StartupError startup_error(const E& error) {
    return {error.debug()};
}

std::expected<void, StartupError> async_main() {
    platform::log::init_from_env();

    auto app_config = config::get_config();
    if (!app_config) return std::unexpected(startup_error(app_config.error()));

    std::fputs("Velka: configuration read; the database, web server and ingestion worker are not "
               "part of this build yet, so the program stops here.\n",
               stderr);
    return {};
}

}  // namespace
}  // namespace main_program

int main() {
    main_program::install_fatal_handler();
    auto result = main_program::async_main();
    if (!result) {
        std::string line = "Error: " + result.error().debug + "\n";
        std::fputs(line.c_str(), stderr);
        return 1;
    }
    return 0;
}
