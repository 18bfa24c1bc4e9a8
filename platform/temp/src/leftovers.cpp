#include "platform/temp/leftovers.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <optional>
#include <sstream>

namespace platform::temp {
namespace {

std::optional<long long> boot_time() {
    std::ifstream in("/proc/stat");
    std::string key;
    long long seconds = 0;
    while (in >> key)
        if (key == "btime" && in >> seconds) return seconds;
    return std::nullopt;
}

// When the process started, in seconds since the epoch: field 22 of its stat is its start in
// clock ticks after boot.
std::optional<double> process_start(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::stringstream read;
    read << in.rdbuf();
    const std::string stat = read.str();
    auto close = stat.rfind(')');  // the name may hold anything, a ")" too
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(stat.substr(close + 1));
    std::string field;
    for (int i = 3; i <= 22; ++i)
        if (!(fields >> field)) return std::nullopt;
    long long ticks = 0;
    if (std::from_chars(field.data(), field.data() + field.size(), ticks).ec != std::errc()) return std::nullopt;
    auto boot = boot_time();
    if (!boot) return std::nullopt;
    return static_cast<double>(*boot) + static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Whether the entry's maker is gone: no such process, or one that started after the entry last
// changed (its pid was reused, as a container's first process always reuses 1).
bool maker_is_gone(pid_t pid, const struct stat& entry) {
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    auto started = process_start(pid);
    if (!started) return false;
    const double changed = static_cast<double>(entry.st_mtim.tv_sec) + entry.st_mtim.tv_nsec / 1e9;
    return *started > changed + 2.0;  // the boot time behind the start is known to the second only
}

std::optional<pid_t> maker_of(std::string_view name, std::span<const std::string_view> prefixes) {
    for (auto prefix : prefixes) {
        if (!name.starts_with(prefix)) continue;
        auto rest = name.substr(prefix.size());
        pid_t pid = 0;
        auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), pid);
        if (error != std::errc() || end == rest.data() || pid <= 0 || end == rest.data() + rest.size() || *end != '-')
            return std::nullopt;
        return pid;
    }
    return std::nullopt;
}

}  // namespace

std::string owned_temp_prefix(std::string_view prefix) {
    return std::string(prefix) + std::to_string(::getpid()) + "-";
}

std::size_t remove_orphaned_temp_entries(const std::filesystem::path& dir, std::span<const std::string_view> prefixes) {
    std::size_t removed = 0;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
        auto pid = maker_of(entry.path().filename().native(), prefixes);
        if (!pid) continue;
        struct stat info {};
        if (::lstat(entry.path().c_str(), &info) != 0 || info.st_uid != ::geteuid()) continue;
        if (!S_ISDIR(info.st_mode) && !S_ISREG(info.st_mode)) continue;
        if (!maker_is_gone(*pid, info)) continue;
        std::error_code failed;
        std::filesystem::remove_all(entry.path(), failed);
        if (!failed) ++removed;
    }
    return removed;
}

std::optional<Swept> remove_orphaned_temp_files(std::span<const std::string_view> prefixes) {
    std::error_code ec;
    auto dir = std::filesystem::temp_directory_path(ec);
    if (ec) return std::nullopt;
    auto removed = remove_orphaned_temp_entries(dir, prefixes);
    return Swept{std::move(dir), removed};
}

}  // namespace platform::temp
