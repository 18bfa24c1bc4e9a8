#pragma once
// glibc reads its allocator's tunables only as a process starts, so the programs start
// themselves once more with the ones they need.

namespace main_program {

// Call first in main(), before any thread exists. Either replaces the process by the same
// program with the tunables set, or returns with the environment as it was given; child
// processes inherit that environment, not the tunables.
void start_with_allocator_tunables(char** argv);

}  // namespace main_program
