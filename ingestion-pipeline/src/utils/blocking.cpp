/*
 * Provides the thread pool for blocking work and reads whole files on it, so the awaiting
 * coroutine's executor is not held up by the disk.
 */
#include "utils/blocking.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace ingestion_pipeline::utils {
namespace {

common::AppError last_os_error() { return common::AppError(std::error_code(errno, std::generic_category())); }

}  // namespace

asio::thread_pool& blocking_pool() {
    // Created on the first call and shared by every caller. Two jobs run at once and further ones
    // wait in the queue.
    static asio::thread_pool pool(2);
    return pool;
}

asio::awaitable<common::Result<std::string>> read_whole_file(std::string path) {
    auto job = [path = std::move(path)]() -> common::Result<std::string> {
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return std::unexpected(last_os_error());
        std::string bytes;
        char chunk[64 * 1024];
        for (;;) {
            ssize_t n = ::read(fd, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                // Taken before the close, which may overwrite errno.
                auto failure = last_os_error();
                ::close(fd);
                return std::unexpected(std::move(failure));
            }
            // Zero bytes mean the end of the file; an empty file gives an empty string, not an
            // error.
            if (n == 0) break;
            bytes.append(chunk, static_cast<std::size_t>(n));
        }
        ::close(fd);
        return bytes;
    };
    co_return co_await run_blocking(std::move(job));
}

}  // namespace ingestion_pipeline::utils
