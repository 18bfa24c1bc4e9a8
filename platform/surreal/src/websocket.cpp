// ws and wss: one WebSocket at the RPC path, subprotocol "cbor", one binary message per RPC
// message. The frames are our own (websocket_frames.hpp): a read takes every answer it brought
// at once, and a batch of requests is one write.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "stream_transport.hpp"
#include "tls.hpp"
#include "websocket_frames.hpp"
#include "websocket_handshake.hpp"

namespace platform::surreal::detail {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Socket = tcp::socket;
using SecureSocket = asio::ssl::stream<tcp::socket>;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

Error broken(const boost::system::error_code& ec) {
    if (ec == asio::error::eof) return Error::connection("The database closed the connection");
    return Error::connection("The connection to the database broke: " + ec.message());
}

tcp::socket& socket_of(Socket& socket) { return socket; }
tcp::socket& socket_of(SecureSocket& stream) { return stream.next_layer(); }

template <class Stream>
struct WebSocketWire {
    std::unique_ptr<Stream> stream;
    std::shared_ptr<asio::ssl::context> tls;  // outlives the stream that uses it
    FrameReader reader{kMaxMessageBytes};
    MaskKeys masks;       // the reader's, for its replies
    MaskKeys send_masks;  // the senders', under the outbox's lock

    std::optional<Error> frame(std::string& out, std::string_view message) {
        append_client_frame(out, kBinaryFrame, message, send_masks.next());
        return std::nullopt;
    }

    asio::awaitable<std::optional<Error>> write(std::string_view bytes) {
        auto [ec, n] = co_await asio::async_write(*stream, asio::buffer(bytes.data(), bytes.size()), kTuple);
        if (ec) co_return broken(ec);
        co_return std::nullopt;
    }

    // What the bytes read hold, reading until they hold something: answers, or control frames
    // to answer.
    asio::awaitable<std::expected<Received, Error>> read() {
        for (;;) {
            auto received = reader.take(masks);
            if (!received) co_return std::unexpected(std::move(received.error()));
            if (!received->messages.empty() || !received->replies.empty() || received->closed) co_return received;
            auto room = reader.space();
            auto [ec, n] = co_await stream->async_read_some(asio::buffer(room.data(), room.size()), kTuple);
            if (ec) co_return std::unexpected(broken(ec));
            reader.wrote(n);
        }
    }

    void close() {
        boost::system::error_code ec;
        socket_of(*stream).close(ec);
    }
};

// Closes the socket when the connection and the handshake take longer than `timeout`.
class Deadline {
public:
    Deadline(tcp::socket& socket, std::chrono::milliseconds timeout)
        : timer_(socket.get_executor()), state_(std::make_shared<State>()) {
        timer_.expires_after(timeout);
        // On the socket's strand, like the handshake: a deadline reached as the handshake ends
        // finds it over, and leaves the socket alone.
        timer_.async_wait([&socket, state = state_](const boost::system::error_code& ec) {
            if (ec || state->over) return;
            state->expired = true;
            boost::system::error_code ignored;
            socket.close(ignored);
        });
    }
    ~Deadline() {
        state_->over = true;
        timer_.cancel();
    }

    bool expired() const { return state_->expired; }
    std::string reason(const boost::system::error_code& ec) const {
        return expired() ? std::string("the connection timed out") : ec.message();
    }

private:
    struct State {
        bool over = false;
        bool expired = false;
    };
    asio::steady_timer timer_;
    std::shared_ptr<State> state_;  // the handler's, which may run after this is gone
};

// Connects `stream`'s socket, and shakes hands for TLS when it is a secure stream, then for the
// WebSocket. The bytes that came behind the server's answer are the reader's first.
template <class Stream>
asio::awaitable<std::optional<Error>> open(Stream& stream, FrameReader& reader, const tcp::resolver::results_type& addresses,
                                           const Endpoint& endpoint, std::chrono::milliseconds timeout) {
    auto& socket = socket_of(stream);
    Deadline deadline(socket, timeout);
    auto [ec, ignored] = co_await asio::async_connect(socket, addresses, kTuple);
    if (ec) co_return connect_failure(endpoint, deadline.reason(ec));
    socket.set_option(tcp::no_delay(true), ec);  // a batch is one write already: nothing to gather
    if constexpr (std::is_same_v<Stream, SecureSocket>) {
        auto [tls_ec] = co_await stream.async_handshake(asio::ssl::stream_base::client, kTuple);
        if (tls_ec)
            co_return connect_failure(endpoint, deadline.expired() ? deadline.reason(tls_ec)
                                                                   : tls_failure(tls_ec, stream.native_handle()));
    }
    auto upgrade = upgrade_request(endpoint);
    auto [write_ec, written] = co_await http::async_write(stream, upgrade.request, kTuple);
    if (write_ec) co_return connect_failure(endpoint, "WebSocket handshake failed: " + deadline.reason(write_ec));
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.body_limit(64 * 1024);
    auto [read_ec, read] = co_await http::async_read(stream, buffer, parser, kTuple);
    if (read_ec) co_return connect_failure(endpoint, "WebSocket handshake failed: " + deadline.reason(read_ec));
    if (auto refusal = upgrade_refusal(parser.get(), upgrade.key)) co_return connect_failure(endpoint, *refusal);
    const auto rest = buffer.data();
    reader.preload(std::string_view(static_cast<const char*>(rest.data()), rest.size()));
    co_return std::nullopt;
}

asio::awaitable<std::expected<tcp::resolver::results_type, Error>> resolve(asio::any_io_executor executor,
                                                                           const Endpoint& endpoint) {
    tcp::resolver resolver(executor);
    auto [ec, results] = co_await resolver.async_resolve(endpoint.host, std::to_string(endpoint.port), kTuple);
    if (ec) co_return std::unexpected(connect_failure(endpoint, "cannot resolve the host: " + ec.message()));
    co_return results;
}

}  // namespace

asio::awaitable<Connected> connect_websocket(asio::any_io_executor executor, std::shared_ptr<IoThread> io,
                                             const Endpoint& endpoint, std::shared_ptr<Inbox> inbox,
                                             const ClientOptions& options) {
    auto strand = asio::make_strand(io->executor());
    auto addresses = co_await resolve(executor, endpoint);
    if (!addresses) co_return std::unexpected(addresses.error());

    if (!endpoint.tls) {
        WebSocketWire<Socket> wire{std::make_unique<Socket>(strand), nullptr};
        if (auto refused = co_await open(*wire.stream, wire.reader, *addresses, endpoint, options.request_timeout))
            co_return std::unexpected(*refused);
        co_return start_stream_transport(std::move(io), strand, std::move(wire), std::move(inbox));
    }

    auto context = client_tls_context();
    if (!context) co_return std::unexpected(context.error());
    WebSocketWire<SecureSocket> wire{std::make_unique<SecureSocket>(strand, **context), std::move(*context)};
    if (auto prepared = prepare_tls(wire.stream->native_handle(), endpoint.host); !prepared)
        co_return std::unexpected(prepared.error());
    if (auto refused = co_await open(*wire.stream, wire.reader, *addresses, endpoint, options.request_timeout))
        co_return std::unexpected(*refused);
    co_return start_stream_transport(std::move(io), strand, std::move(wire), std::move(inbox));
}

}  // namespace platform::surreal::detail
