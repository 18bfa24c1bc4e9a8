#pragma once
// Serving a router on a listener: one coroutine accepts, one coroutine per connection reads each
// request, dispatches it and writes the answer, with keep-alive. Accepts that fail because the
// peer refused, aborted or reset are dropped; any other accept failure is logged at ERROR as
// "accept error: <failure>" under options.log_target and accepting resumes after 1 s. While
// max_connections are open, accepting waits (new clients queue in the listener's backlog) until
// one closes. Serving ends only when the awaiting coroutine is cancelled or the listener is closed.
//
// Framing follows RFC 9112: a request whose Transfer-Encoding does not end in chunked, that has
// both Transfer-Encoding and Content-Length, or that is HTTP/1.1 without exactly one Host is
// answered 400 and its connection closed; a coding before chunked is answered 501.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "platform/http/server/router.hpp"

namespace platform::http {

struct ServeOptions {
    std::string log_target = "platform::http";
    // Where connections run; the listener's executor when unset.
    std::optional<asio::any_io_executor> connections;
    // When given, connections are handed out among these in turn instead: with one event loop per
    // thread a connection's work never wakes or waits on another thread.
    std::vector<asio::any_io_executor> connection_loops;
    // An idle keep-alive connection and a stalled read or write are closed after this.
    std::chrono::seconds idle_timeout{60};
    // A request body must have arrived whole this long after its first read.
    std::chrono::seconds body_timeout{300};
    // Connections open at once; unset: three quarters of the process's descriptor limit, leaving
    // room for the database, files and child processes.
    std::optional<std::size_t> max_connections;
};

// The connection cap used when ServeOptions::max_connections is unset.
std::size_t default_max_connections();

asio::awaitable<void> serve(asio::ip::tcp::acceptor listener, Router router, ServeOptions options = {});

}  // namespace platform::http
