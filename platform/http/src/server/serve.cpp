#include "platform/http/server/serve.hpp"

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

}  // namespace

asio::awaitable<void> serve(asio::ip::tcp::acceptor listener, Router router, ServeOptions options) {
    auto shared_router = std::make_shared<const Router>(std::move(router));
    auto executor = options.connections.value_or(listener.get_executor());
    auto loops = options.connection_loops;
    std::size_t next_loop = 0;
    auto shared_options = std::make_shared<const ServeOptions>(std::move(options));
    asio::steady_timer pause(co_await asio::this_coro::executor);
    for (;;) {
        auto& connection_base = loops.empty() ? executor : loops[next_loop++ % loops.size()];
        // Each connection gets its own strand, so its coroutine and its event producer never run
        // at the same time on two threads.
        asio::ip::tcp::socket socket(asio::make_strand(connection_base));
        auto [ec] = co_await listener.async_accept(socket, asio::as_tuple(asio::use_awaitable));
        if (!ec) {
            boost::system::error_code ignored;
            socket.set_option(asio::ip::tcp::no_delay(true), ignored);
            auto connection_executor = socket.get_executor();
            asio::co_spawn(connection_executor, run_connection(std::move(socket), shared_router, shared_options),
                           asio::detached);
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
