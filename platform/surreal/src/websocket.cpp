// ws and wss: one WebSocket at the RPC path, subprotocol "cbor", one binary message per RPC
// message.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "gathering_stream.hpp"
#include "stream_transport.hpp"
#include "tls.hpp"

namespace platform::surreal::detail {

namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

Error broken(const beast::error_code& ec) {
    if (ec == websocket::error::closed) return Error::connection("The database closed the connection");
    return Error::connection("The connection to the database broke: " + ec.message());
}

template <class Next>
struct WebSocketWire {
    std::unique_ptr<websocket::stream<GatheringStream<Next>>> ws;
    std::shared_ptr<asio::ssl::context> tls;  // outlives the stream that uses it
    beast::flat_buffer buffer;

    asio::awaitable<std::optional<Error>> write(const std::string& message) {
        auto [ec, n] = co_await ws->async_write(asio::buffer(message), kTuple);
        if (ec) co_return broken(ec);
        co_return std::nullopt;
    }

    asio::awaitable<std::expected<std::string_view, Error>> read() {
        buffer.clear();
        auto [ec, n] = co_await ws->async_read(buffer, kTuple);
        if (ec) co_return std::unexpected(broken(ec));
        co_return std::string_view(static_cast<const char*>(buffer.data().data()), buffer.size());
    }

    void hold() { ws->next_layer().hold(); }

    asio::awaitable<std::optional<Error>> flush() {
        auto [ec] = co_await ws->next_layer().async_flush(kTuple);
        if (ec) co_return broken(ec);
        co_return std::nullopt;
    }

    void close() {
        beast::error_code ec;
        beast::get_lowest_layer(*ws).socket().close(ec);
    }
};

// The WebSocket handshake and its checks, the same for both layers.
template <class Next>
asio::awaitable<std::optional<Error>> handshake(websocket::stream<Next>& ws, const Endpoint& endpoint) {
    ws.set_option(websocket::stream_base::decorator([](websocket::request_type& request) {
        request.set(beast::http::field::sec_websocket_protocol, "cbor");
        request.set(beast::http::field::user_agent, "velka");
    }));
    websocket::response_type response;
    auto [ec] = co_await ws.async_handshake(response, endpoint.host_header, endpoint.target, kTuple);
    if (ec) co_return connect_failure(endpoint, "WebSocket handshake failed: " + ec.message());
    if (response[beast::http::field::sec_websocket_protocol] != "cbor")
        co_return connect_failure(endpoint, "the server did not accept the cbor subprotocol");
    beast::get_lowest_layer(ws).expires_never();
    ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
    ws.binary(true);
    ws.read_message_max(kMaxMessageBytes);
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
        auto ws = std::make_unique<websocket::stream<GatheringStream<beast::tcp_stream>>>(strand);
        beast::get_lowest_layer(*ws).expires_after(options.request_timeout);
        auto [ec, ignored] = co_await beast::get_lowest_layer(*ws).async_connect(*addresses, kTuple);
        if (ec) co_return std::unexpected(connect_failure(endpoint, ec.message()));
        auto refused = co_await handshake(*ws, endpoint);
        if (refused) co_return std::unexpected(*refused);
        co_return start_stream_transport(std::move(io), strand,
                                         WebSocketWire<beast::tcp_stream>{std::move(ws), nullptr, {}},
                                         std::move(inbox));
    }

    auto context = client_tls_context();
    if (!context) co_return std::unexpected(context.error());
    auto ws = std::make_unique<websocket::stream<GatheringStream<TlsStream>>>(strand, **context);
    auto& tls = ws->next_layer().next_layer();
    if (auto prepared = prepare_tls(tls, endpoint.host); !prepared)
        co_return std::unexpected(prepared.error());
    beast::get_lowest_layer(*ws).expires_after(options.request_timeout);
    auto [ec, ignored] = co_await beast::get_lowest_layer(*ws).async_connect(*addresses, kTuple);
    if (ec) co_return std::unexpected(connect_failure(endpoint, ec.message()));
    auto [tls_ec] = co_await tls.async_handshake(asio::ssl::stream_base::client, kTuple);
    if (tls_ec) co_return std::unexpected(connect_failure(endpoint, tls_failure(tls_ec, tls)));
    auto refused = co_await handshake(*ws, endpoint);
    if (refused) co_return std::unexpected(*refused);
    co_return start_stream_transport(std::move(io), strand,
                                     WebSocketWire<TlsStream>{std::move(ws), std::move(*context), {}},
                                     std::move(inbox));
}

}  // namespace platform::surreal::detail
