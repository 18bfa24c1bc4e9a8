// Arbitrary bytes as what a browser writes on the DevTools pipe (NUL-terminated JSON messages):
// a command waits for its answer among them, then events are awaited until the pipe closes.
// Every malformed or ill-typed message must come out as an error, never as a crash.

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <thread>

#include "platform/cdp/connection.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using platform::cdp::Connection;
    using platform::cdp::Error;
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
    std::thread browser([fd = fds[1], data, size] {
        std::size_t at = 0;
        while (at < size) {
            const ssize_t n = ::send(fd, data + at, size - at, MSG_NOSIGNAL);
            if (n <= 0) break;
            at += static_cast<std::size_t>(n);
        }
        ::shutdown(fd, SHUT_WR);
    });
    {
        Connection connection(fds[0]);
        (void)connection.call("Target.getTargets", {}, "", std::chrono::seconds(5));
        for (;;) {
            auto event = connection.wait_for_event("Page.loadEventFired", "", std::chrono::seconds(5));
            if (!event && event.error().kind != Error::Kind::Protocol) break;
        }
    }
    browser.join();
    ::close(fds[1]);
    return 0;
}
