#pragma once
// Fatal stops: a report on standard error and exit status 101, whether the stop is ours
// (a runtime or thread that cannot be made) or an exception that escaped any thread.

#include <string_view>

namespace main_program {

inline constexpr int kFatalExitStatus = 101;

// Routes uncaught exceptions of every thread to `fatal_stop` instead of abort()'s status 134.
void install_fatal_handler();

[[noreturn]] void fatal_stop(std::string_view report);

}  // namespace main_program
