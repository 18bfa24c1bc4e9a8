#pragma once
// What carries RPC messages: the interface between the client's table of waiting requests and
// the three transports.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/surreal/address.hpp"
#include "platform/surreal/client.hpp"
#include "platform/surreal/error.hpp"
#include "io_thread.hpp"
#include "received.hpp"

namespace platform::surreal::detail {

inline constexpr std::size_t kMaxMessageBytes = 512u << 20;

// Receives what a transport reads, on the transport's strand.
class Inbox {
public:
    virtual ~Inbox() = default;
    // One RPC answer. `id` is known when the transport itself pairs answers with requests
    // (HTTP). A failure given back means the peer is broken: the transport closes with it.
    virtual std::optional<Error> on_message(std::string_view bytes, std::optional<std::uint64_t> id) = 0;
    // The answers one read of a stream brought, in order, each carrying its request's id.
    virtual std::optional<Error> on_messages(std::span<const std::string_view> messages) = 0;
    // One request could not be carried (HTTP only: a failed exchange).
    virtual void on_failed(std::uint64_t id, Error error) = 0;
    // The connection is gone; nothing more will arrive.
    virtual void on_closed(Error error) = 0;
};

// What a stateless transport (HTTP) must send with every request.
struct SessionState {
    std::optional<Credentials> root;
    std::string ns;
    std::string db;
};

class Transport {
public:
    virtual ~Transport() = default;
    // Thread-safe. A request that cannot be sent fails through the inbox (on_failed/on_closed).
    // `idempotent`: running it twice does no harm, so a transport may send it again when the
    // connection it went out on closed before any answer.
    virtual void send(std::uint64_t id, std::string message, bool idempotent) = 0;
    // Thread-safe. Only HTTP needs it.
    virtual void set_session(SessionState) {}
    // Thread-safe, idempotent; the inbox gets on_closed.
    virtual void close() = 0;
};

using Connected = std::expected<std::shared_ptr<Transport>, Error>;

// A WebSocket or pipe reads and writes on `io`, a thread of the connection's own.
asio::awaitable<Connected> connect_websocket(asio::any_io_executor executor, std::shared_ptr<IoThread> io,
                                             const Endpoint& endpoint, std::shared_ptr<Inbox> inbox,
                                             const ClientOptions& options);
asio::awaitable<Connected> connect_http(asio::any_io_executor executor, const Endpoint& endpoint,
                                        std::shared_ptr<Inbox> inbox, const ClientOptions& options);
asio::awaitable<Connected> connect_pipe(std::shared_ptr<IoThread> io, const Credentials& root,
                                        std::shared_ptr<Inbox> inbox, const ClientOptions& options);

// "Cannot connect to the database at host:port: reason"
Error connect_failure(const Endpoint& endpoint, std::string_view reason);

}  // namespace platform::surreal::detail
