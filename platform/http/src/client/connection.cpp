/*
 * Opens a TCP or TLS stream to one endpoint and carries requests and answers over it, as
 * coroutines that hand network errors back as ClientError values. open resolves, connects and, for
 * TLS, shakes hands before the caller gets the object. Then the order is write, read_header, and
 * read_piece until it gives no value, with the same parser for both reads. buffer_ outlives the
 * single calls: body bytes that arrive along with the header wait there for read_piece. Reads and
 * writes set their absolute deadline on the lowest stream before they start.
 */
#include "client/connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include <fmt/format.h>
#include <poll.h>

#include <charconv>
#include <optional>
#include <vector>

#include "platform/async/operators.hpp"
#include "platform/tls/client.hpp"

namespace platform::http::client {

namespace http = beast::http;
using tcp = asio::ip::tcp;
// Errors come back as a tuple element instead of an exception, so the code after a co_await has to
// test them.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

namespace {

constexpr std::size_t kPieceBytes = 16 * 1024;

// An address literal is its own endpoint. Asking the resolver anyway would cost a thread in each
// event loop that connects, kept for the loop's life.
std::optional<tcp::endpoint> literal_endpoint(const Endpoint& endpoint) {
    boost::system::error_code ec;
    auto address = asio::ip::make_address(endpoint.host, ec);
    unsigned port = 0;
    const auto* end = endpoint.port.data() + endpoint.port.size();
    auto [rest, parse_ec] = std::from_chars(endpoint.port.data(), end, port);
    // An empty port, a service name or a number with a tail gives no value, and open then turns to
    // the resolver. "::1" with "8080" passes; "80x" leaves rest short of end, and 65536 would not
    // fit the cast below.
    if (ec || parse_ec != std::errc{} || rest != end || port > 65535) return std::nullopt;
    return tcp::endpoint(address, static_cast<unsigned short>(port));
}

}  // namespace

// Needs one of the two streams to exist: before open has created it, this would dereference a null
// plain_. Deadlines and the raw socket belong to this layer, with TLS or without.
beast::tcp_stream& Connection::lowest() { return tls_ ? beast::get_lowest_layer(*tls_) : *plain_; }

// `during` is a phrase that runs into the address: "handshake with" becomes "handshake with
// host:443 timed out".
ClientError Connection::failure(const boost::system::error_code& ec, std::string_view during) const {
    const auto where = fmt::format("{}:{}", endpoint_.host, endpoint_.port);
    if (ec == beast::error::timeout) {
        return {fmt::format("{} {} timed out", during, where), ClientError::Kind::Timeout};
    }
    // OpenSSL errors and those of the stream wrapper, such as a truncated stream, have separate
    // categories; both count as TLS failures. A reset under TLS carries a system category and so
    // ends as Protocol.
    if (ec.category() == asio::error::get_ssl_category() || ec.category() == asio::ssl::error::get_stream_category()) {
        std::string detail = ec.message();
        if (tls_) {
            if (auto refusal = tls::certificate_refusal(tls_->native_handle())) detail += fmt::format(" ({})", *refusal);
        }
        return {fmt::format("TLS failure {} {}: {}", during, where, detail), ClientError::Kind::Tls};
    }
    return {fmt::format("{} {} failed: {}", during, where, ec.message()), ClientError::Kind::Protocol};
}

asio::awaitable<std::expected<std::unique_ptr<Connection>, ClientError>> Connection::open(
    const Endpoint& endpoint, asio::ssl::context& tls, std::chrono::milliseconds connect_timeout,
    Clock::time_point deadline) {
    using namespace platform::async::operators;
    auto executor = co_await asio::this_coro::executor;
    // The constructor is private, so make_unique cannot reach it. From here on an early co_return
    // destroys the object and closes what it had opened.
    std::unique_ptr<Connection> c(new Connection(endpoint));
    // An empty buffer reads 512 bytes at a time and never grows: a 30 KB answer would take
    // sixty reads, each a trip through the event loop.
    c->buffer_.reserve(kPieceBytes);
    const auto where = fmt::format("{}:{}", endpoint.host, endpoint.port);
    // One instant bounds resolving, connecting and the handshake together. With 5 s to connect and
    // 2 s left overall, all three share the 2 s.
    auto connect_deadline = std::min(deadline, Clock::now() + connect_timeout);

    std::vector<tcp::endpoint> addresses;
    if (auto literal = literal_endpoint(endpoint)) {
        addresses.push_back(*literal);
    } else {
        tcp::resolver resolver(executor);
        asio::steady_timer timer(executor, connect_deadline);
        // A failed lookup also completes with a tuple, so it arrives as index 0 with its error
        // code; index 1 means the timer ended first.
        auto raced = co_await (resolver.async_resolve(endpoint.host, endpoint.port, kTuple) || timer.async_wait(kTuple));
        if (raced.index() == 1) {
            co_return std::unexpected(
                ClientError{fmt::format("resolving {} timed out", endpoint.host), ClientError::Kind::Timeout});
        }
        auto [resolve_ec, results] = std::get<0>(std::move(raced));
        if (resolve_ec) {
            co_return std::unexpected(ClientError{
                fmt::format("cannot resolve {}: {}", endpoint.host, resolve_ec.message()), ClientError::Kind::Connect});
        }
        for (const auto& entry : results) addresses.push_back(entry.endpoint());
    }

    if (endpoint.tls) {
        c->tls_ = std::make_unique<beast::ssl_stream<beast::tcp_stream>>(executor, tls);
    } else {
        c->plain_ = std::make_unique<beast::tcp_stream>(executor);
    }
    c->lowest().expires_at(connect_deadline);
    // Tries the addresses in order until one accepts; the error is set only when none did.
    auto [connect_ec, _] = co_await c->lowest().async_connect(addresses, kTuple);
    if (connect_ec == beast::error::timeout) {
        co_return std::unexpected(ClientError{fmt::format("connecting to {} timed out", where), ClientError::Kind::Timeout});
    }
    if (connect_ec) {
        co_return std::unexpected(ClientError{fmt::format("cannot connect to {}: {}", where, connect_ec.message()),
                                              ClientError::Kind::Connect});
    }
    if (!endpoint.tls) co_return c;

    // The expected host has to be set on the handle before the handshake, which is when the peer's
    // certificate is checked.
    if (auto expected = tls::expect_peer(c->tls_->native_handle(), endpoint.host); !expected)
        co_return std::unexpected(ClientError{std::move(expected.error()), ClientError::Kind::Tls});
    c->lowest().expires_at(connect_deadline);
    auto [handshake_ec] = co_await c->tls_->async_handshake(asio::ssl::stream_base::client, kTuple);
    if (handshake_ec) co_return std::unexpected(c->failure(handshake_ec, "handshake with"));
    co_return c;
}

asio::awaitable<std::expected<void, ClientError>> Connection::write(http::request<http::string_body>& request,
                                                                     Clock::time_point deadline, bool& sent_nothing) {
    lowest().expires_at(deadline);
    boost::system::error_code ec;
    std::size_t sent = 0;
    if (tls_) {
        std::tie(ec, sent) = co_await http::async_write(*tls_, request, kTuple);
    } else {
        std::tie(ec, sent) = co_await http::async_write(*plain_, request, kTuple);
    }
    // Set before the error test, so the caller gets a value on success and on failure alike.
    sent_nothing = sent == 0;
    if (ec) co_return std::unexpected(failure(ec, "sending the request to"));
    co_return std::expected<void, ClientError>{};
}

asio::any_io_executor Connection::executor() { return lowest().get_executor(); }

bool Connection::still_open() {
    auto& socket = lowest().socket();
    if (!socket.is_open()) return false;
    // Errors and hang-ups are reported even though they are not asked for. The zero timeout below
    // makes the call return at once.
    pollfd probe{socket.native_handle(), POLLIN | POLLRDHUP, 0};
    // Readable while idle means an end, a reset, or bytes nobody asked for (a TLS alert):
    // none of them leaves the connection fit for a request.
    int ready = ::poll(&probe, 1, 0);
    // A failed poll returns -1 and counts as not open.
    return ready == 0;
}

asio::awaitable<std::expected<void, ClientError>> Connection::read_header(Parser& parser, Clock::time_point deadline) {
    lowest().expires_at(deadline);
    boost::system::error_code ec;
    if (tls_) {
        std::tie(ec, std::ignore) = co_await http::async_read_header(*tls_, buffer_, parser, kTuple);
    } else {
        std::tie(ec, std::ignore) = co_await http::async_read_header(*plain_, buffer_, parser, kTuple);
    }
    if (ec) co_return std::unexpected(failure(ec, "waiting for the answer of"));
    co_return std::expected<void, ClientError>{};
}

// Each call returns between 1 and 16384 bytes, so the caller can pass a body on without holding it
// whole. The piece that completes the body is returned as usual; the next call finds the parser
// done and gives no value.
asio::awaitable<std::expected<std::optional<std::string>, ClientError>> Connection::read_piece(
    Parser& parser, Clock::time_point deadline) {
    std::string piece(kPieceBytes, '\0');
    while (!parser.is_done()) {
        // The parser writes straight into piece and lowers size to the room left over, so both
        // fields are set anew for each read.
        parser.get().body().data = piece.data();
        parser.get().body().size = piece.size();
        lowest().expires_at(deadline);
        boost::system::error_code ec;
        if (tls_) {
            std::tie(ec, std::ignore) = co_await http::async_read_some(*tls_, buffer_, parser, kTuple);
        } else {
            std::tie(ec, std::ignore) = co_await http::async_read_some(*plain_, buffer_, parser, kTuple);
        }
        // need_buffer only says that the piece is full, with more body to come.
        if (ec == http::error::need_buffer) ec = {};
        if (ec) co_return std::unexpected(failure(ec, "reading the answer of"));
        // With 12384 bytes of room left, 16384 - 12384 = 4000 bytes were read. Zero happens when a
        // read brought only framing, such as a chunk header, and the loop reads on.
        auto got = piece.size() - parser.get().body().size;
        if (got > 0) {
            piece.resize(got);
            co_return piece;
        }
    }
    co_return std::nullopt;
}

}  // namespace platform::http::client
