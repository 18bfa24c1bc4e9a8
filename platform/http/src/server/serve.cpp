#include "platform/http/server/serve.hpp"

#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "connection.hpp"
#include "platform/log/log.hpp"

namespace platform::http {
namespace {

// Failures that belong to one connection that never got going, not to the listener.
bool dropped_by_peer(const boost::system::error_code& ec) {
    return ec == asio::error::connection_refused || ec == asio::error::connection_aborted ||
           ec == asio::error::connection_reset;
}

// How often a full server looks for a freed slot. Polling, not a signal from the closing
// connection: connections end on other threads and may outlive the accept loop at shut-down.
constexpr auto kFullRecheck = std::chrono::milliseconds(20);

// The count of open connections. Connections end on other threads, so it is thread-safe.
struct ConnectionSlots {
    explicit ConnectionSlots(std::size_t cap) : cap(cap) {
#ifdef __GLIBC__
        // A fixed threshold: otherwise freeing one large block raises it up to 64 MB, and what a
        // crowd freed stays at the top of each thread's arena, where trimming never reaches.
        ::mallopt(M_TRIM_THRESHOLD, 128 * 1024);
#endif
    }
    const std::size_t cap;
    std::atomic<std::size_t> open{0};

    void admit() {
        auto now = open.fetch_add(1) + 1;
        auto seen = peak.load();
        while (now > seen && !peak.compare_exchange_weak(seen, now)) {
        }
    }

    void release() {
        give_back_after_a_crowd(open.fetch_sub(1) - 1);
    }

private:
    // The allocator keeps what a crowd of connections freed for reuse, so the process would stay
    // at its peak; once most of a crowd has gone, the free memory goes back to the system.
    void give_back_after_a_crowd(std::size_t now) {
        static constexpr std::size_t kCrowd = 64;
        auto seen = peak.load();
        if (seen < kCrowd || now > seen / 4) return;
        if (!peak.compare_exchange_strong(seen, now)) return;  // another thread gives it back
#ifdef __GLIBC__
        ::malloc_trim(0);
#endif
    }

    std::atomic<std::size_t> peak{0};  // the most open at once since memory was last given back
};

asio::awaitable<void> run_counted(asio::ip::tcp::socket socket, std::shared_ptr<const Router> router,
                                  std::shared_ptr<const ServeOptions> options, std::shared_ptr<ConnectionSlots> slots) {
    struct Release {
        ConnectionSlots& slots;
        ~Release() { slots.release(); }
    } release{*slots};
    co_await run_connection(std::move(socket), std::move(router), std::move(options));
}

}  // namespace

std::size_t default_max_connections() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 16384;
    return std::max<std::size_t>(1, static_cast<std::size_t>(limit.rlim_cur) / 4 * 3);
}

asio::awaitable<void> serve(asio::ip::tcp::acceptor listener, Router router, ServeOptions options) {
    auto shared_router = std::make_shared<const Router>(std::move(router));
    auto executor = options.connections.value_or(listener.get_executor());
    auto loops = options.connection_loops;
    std::size_t next_loop = 0;
    auto shared_options = std::make_shared<const ServeOptions>(std::move(options));
    auto own_executor = co_await asio::this_coro::executor;
    auto slots = std::make_shared<ConnectionSlots>(
        std::max<std::size_t>(1, shared_options->max_connections.value_or(default_max_connections())));
    asio::steady_timer pause(own_executor);
    for (;;) {
        while (slots->open.load() >= slots->cap) {
            pause.expires_after(kFullRecheck);
            co_await pause.async_wait(asio::use_awaitable);
        }
        auto& connection_base = loops.empty() ? executor : loops[next_loop++ % loops.size()];
        // Each connection gets its own strand, so its coroutine and its event producer never run
        // at the same time on two threads.
        asio::ip::tcp::socket socket(asio::make_strand(connection_base));
        auto [ec] = co_await listener.async_accept(socket, asio::as_tuple(asio::use_awaitable));
        if (!ec) {
            boost::system::error_code ignored;
            socket.set_option(asio::ip::tcp::no_delay(true), ignored);
            auto connection_executor = socket.get_executor();
            slots->admit();
            asio::co_spawn(connection_executor,
                           run_counted(std::move(socket), shared_router, shared_options, slots), asio::detached);
            continue;
        }
        if (dropped_by_peer(ec)) continue;
        if (ec == asio::error::operation_aborted || !listener.is_open()) co_return;
        log::error(shared_options->log_target, "accept error: " + ec.message());
        pause.expires_after(std::chrono::seconds(1));
        co_await pause.async_wait(asio::use_awaitable);
    }
}

}  // namespace platform::http
