#include "allocator_tunables.hpp"

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>
#include <string_view>

namespace main_program {
namespace {

constexpr const char* kTunables = "GLIBC_TUNABLES";
// What GLIBC_TUNABLES was before the second start: "-" when unset, else "+" and its value.
constexpr const char* kGiven = "VELKA_GIVEN_GLIBC_TUNABLES";
// Each thread's cache of freed small blocks (glibc's tcache) keeps up to seven of every size,
// from anywhere in the heap. After a crowd of connections the event loops' caches hold
// thousands of blocks spread over the heap, each keeping its page resident, and trimming cannot
// reach them. Without the cache a freed block goes straight back to its arena.
constexpr std::string_view kNoThreadCache = "glibc.malloc.tcache_count=0";

void restore_given(std::string_view given) {
    if (given.starts_with('+')) {
        ::setenv(kTunables, std::string(given.substr(1)).c_str(), 1);
    } else {
        ::unsetenv(kTunables);
    }
    ::unsetenv(kGiven);
}

}  // namespace

void start_with_allocator_tunables(char** argv) {
#ifdef __GLIBC__
    if (const char* given = std::getenv(kGiven)) {
        restore_given(given);
        return;
    }
    const char* current = std::getenv(kTunables);
    std::string_view tunables = current ? current : "";
    // The caller's own choice stands. A preloaded library (a profiler, a memory checker) may
    // replace or watch the allocator and would not survive a second start intact.
    if (tunables.find("glibc.malloc.tcache_count=") != std::string_view::npos || std::getenv("LD_PRELOAD")) return;
    char self[PATH_MAX];
    auto length = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (length <= 0) return;
    self[length] = '\0';
    std::string given = current ? "+" + std::string(tunables) : "-";
    std::string wanted = tunables.empty() ? std::string(kNoThreadCache) : std::string(tunables) + ":" + std::string(kNoThreadCache);
    ::setenv(kGiven, given.c_str(), 1);
    ::setenv(kTunables, wanted.c_str(), 1);
    ::execv(self, argv);
    restore_given(given);  // not started again: the default allocator serves
#else
    (void)argv;
#endif
}

}  // namespace main_program
