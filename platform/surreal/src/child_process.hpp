#pragma once
// Starting the embedded database host as a child process tied to this one.

#include <sys/types.h>

#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "platform/surreal/error.hpp"

namespace platform::surreal::detail {

struct Child {
    pid_t pid = -1;
    int to_child = -1;    // the child's standard input
    int from_child = -1;  // the child's standard output
};

// Starts program with args; extra_env is added to (and overrides) this process's environment.
// The child gets SIGKILL when this process ends and inherits no other descriptor.
std::expected<Child, Error> spawn_child(const std::string& program, const std::vector<std::string>& args,
                                        const std::vector<std::pair<std::string, std::string>>& extra_env);

// Waits for the child in the background, killing it if it has not exited after a grace period.
void reap_child(pid_t pid);

// The host program: $VELKA_DBHOST, else the one of this build.
std::string dbhost_program();

}  // namespace platform::surreal::detail
