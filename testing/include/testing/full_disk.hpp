#pragma once
// A disk that fills up, for this process only and without root: while a FullDisk lives, a write
// that would make a file larger than `room` bytes is refused part-way (EFBIG; SIGXFSZ is ignored),
// as a full disk refuses a write past its free space. Files must be made before it or stay small.

#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace testing {

class FullDisk {
public:
    explicit FullDisk(std::size_t room) {
        ::getrlimit(RLIMIT_FSIZE, &before_);
        previous_ = ::signal(SIGXFSZ, SIG_IGN);
        rlimit full = before_;
        full.rlim_cur = room;
        ::setrlimit(RLIMIT_FSIZE, &full);
    }
    ~FullDisk() {
        ::setrlimit(RLIMIT_FSIZE, &before_);
        ::signal(SIGXFSZ, previous_);
    }
    FullDisk(const FullDisk&) = delete;
    FullDisk& operator=(const FullDisk&) = delete;

private:
    rlimit before_{};
    sighandler_t previous_ = SIG_DFL;
};

// Every file and folder below `folder`, relative to it and sorted: what a refused write must
// leave as it found it.
inline std::vector<std::string> tree_below(const std::filesystem::path& folder) {
    std::vector<std::string> out;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
        out.push_back(std::filesystem::relative(entry.path(), folder).native());
    std::ranges::sort(out);
    return out;
}

}  // namespace testing
