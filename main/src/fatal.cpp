#include "fatal.hpp"

#include <unistd.h>

#include <cstdio>
#include <exception>
#include <string>

namespace main_program {
namespace {

[[noreturn]] void on_terminate() {
    std::string report = "fatal error: the program stopped";
    if (auto current = std::current_exception()) {
        try {
            std::rethrow_exception(current);
        } catch (const std::exception& e) {
            report += ": ";
            report += e.what();
        } catch (...) {
            report += ": unknown exception";
        }
    }
    fatal_stop(report);
}

}  // namespace

void install_fatal_handler() { std::set_terminate(on_terminate); }

void fatal_stop(std::string_view report) {
    std::string line(report);
    line += '\n';
    // write(2) and _exit: the process may be in any state, so no stdio locks and no destructors.
    [[maybe_unused]] auto written = ::write(STDERR_FILENO, line.data(), line.size());
    ::_exit(kFatalExitStatus);
}

}  // namespace main_program
