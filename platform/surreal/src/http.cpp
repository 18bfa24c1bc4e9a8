// http and https: each RPC message is one POST of CBOR, its answer the response body. HTTP has
// no session, so selection and credentials ride on every request. Requests run concurrently
// over a pool of keep-alive connections, all on one strand.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>
#include <openssl/evp.h>

#include <sys/socket.h>

#include <cerrno>
#include <deque>
#include <mutex>
#include <variant>

#include "platform/async/spawn_child.hpp"
#include "platform/surreal/cbor.hpp"
#include "tls.hpp"
#include "transport.hpp"

namespace platform::surreal::detail {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// Requests beyond this many at once wait for a connection to come free.
constexpr std::size_t kMaxConnections = 32;

std::string base64(std::string_view in) {
    std::string out(4 * ((in.size() + 2) / 3), '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

struct HttpConnection {
    std::variant<std::unique_ptr<beast::tcp_stream>, std::unique_ptr<TlsStream>> stream;
    beast::flat_buffer buffer;

    beast::tcp_stream& tcp() {
        return std::visit([](auto& s) -> beast::tcp_stream& { return beast::get_lowest_layer(*s); }, stream);
    }
};

struct Exchange {
    unsigned status = 0;
    std::string reason;
    std::string body;
    bool keep_alive = false;
};

// How far an exchange got before it failed, which decides whether sending again is safe.
struct ExchangeFailure {
    beast::error_code ec;
    bool written = false;         // the whole request went out
    bool answer_started = false;  // a byte of the answer came back
};

template <class Stream>
asio::awaitable<std::expected<Exchange, ExchangeFailure>> exchange_on(Stream& stream, beast::flat_buffer& buffer,
                                                                       http::request<http::string_body>& request) {
    auto [write_ec, written] = co_await http::async_write(stream, request, kTuple);
    if (write_ec) co_return std::unexpected(ExchangeFailure{write_ec});
    http::response_parser<http::string_body> parser;
    parser.body_limit(kMaxMessageBytes);
    auto [read_ec, read] = co_await http::async_read(stream, buffer, parser, kTuple);
    if (read_ec) co_return std::unexpected(ExchangeFailure{read_ec, true, parser.got_some() || buffer.size() > 0});
    auto response = parser.release();
    co_return Exchange{response.result_int(), std::string(response.reason()), std::move(response.body()),
                       response.keep_alive()};
}

// A request may go out again only when the server cannot have run it: the pooled connection
// refused the write, or closed without a byte of answer and running twice does no harm. After a
// time-out the server may still be running it.
bool safe_to_send_again(const ExchangeFailure& failure, bool idempotent) {
    if (failure.ec == beast::error::timeout) return false;
    if (!failure.written) return true;
    bool closed = failure.ec == http::error::end_of_stream || failure.ec == asio::error::eof ||
                  failure.ec == asio::error::connection_reset || failure.ec == asio::error::connection_aborted ||
                  failure.ec == asio::error::broken_pipe;
    return idempotent && closed && !failure.answer_started;
}

// The socket's own deadline is the request time-out; it may fire before the caller's and is
// reported as the same kind of failure.
Error exchange_error(const ExchangeFailure& failure, const ClientOptions& options) {
    if (failure.ec == beast::error::timeout)
        return Error::timeout(
            fmt::format("The database did not answer within {} ms", options.request_timeout.count()));
    return Error::connection("The request to the database failed: " + failure.ec.message());
}

// Whether a kept-alive connection was closed (or spoke out of turn) while it sat idle: a peek
// that does not block finds its end, or bytes nobody asked for.
bool closed_while_idle(HttpConnection& connection) {
    char byte;
    auto n = ::recv(connection.tcp().socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return !(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
}

class HttpTransport final : public Transport, public std::enable_shared_from_this<HttpTransport> {
public:
    HttpTransport(asio::strand<asio::any_io_executor> strand, Endpoint endpoint,
                  std::shared_ptr<asio::ssl::context> tls, std::shared_ptr<Inbox> inbox, ClientOptions options)
        : strand_(std::move(strand)), endpoint_(std::move(endpoint)), tls_(std::move(tls)),
          inbox_(std::move(inbox)), options_(options) {}

    void send(std::uint64_t id, std::string message, bool idempotent) override {
        asio::post(strand_, [self = shared_from_this(), id, message = std::move(message), idempotent]() mutable {
            if (self->closed_) {
                self->inbox_->on_failed(id, Error::connection("The connection to the database was closed"));
                return;
            }
            self->queued_.push_back({id, std::move(message), idempotent});
            self->pump();
        });
    }

    void set_session(SessionState session) override {
        std::lock_guard lock(session_mutex_);
        session_ = std::move(session);
    }

    void close() override {
        asio::post(strand_, [self = shared_from_this()] {
            if (self->closed_) return;
            self->closed_ = true;
            self->idle_.clear();
            self->queued_.clear();
            self->inbox_->on_closed(Error::connection("The connection to the database was closed"));
        });
    }

    // Opens one connection now, so that an unreachable server fails connect, not the first call.
    asio::awaitable<std::optional<Error>> warm_up() {
        auto connection = co_await open();
        if (!connection) co_return connection.error();
        ++open_;
        idle_.push_back(std::move(*connection));
        co_return std::nullopt;
    }

private:
    // Starts queued requests while a connection is idle or another may be opened.
    void pump() {
        while (!closed_ && !queued_.empty() && (!idle_.empty() || open_ < kMaxConnections)) {
            auto [id, message, idempotent] = std::move(queued_.front());
            queued_.pop_front();
            std::unique_ptr<HttpConnection> connection;
            if (!idle_.empty()) {
                connection = std::move(idle_.back());
                idle_.pop_back();
            } else {
                ++open_;
            }
            asio::co_spawn(strand_, run(shared_from_this(), id, std::move(message), idempotent, std::move(connection)),
                           asio::detached);
        }
    }

    // One exchange on the given connection (a new one when none). A pooled connection that the
    // server closed while it was idle is replaced before use; one that fails the exchange earns
    // one more attempt on a fresh connection only when the request cannot have run.
    static asio::awaitable<void> run(std::shared_ptr<HttpTransport> self, std::uint64_t id, std::string message,
                                     bool idempotent, std::unique_ptr<HttpConnection> connection) {
        auto request = self->request_for(std::move(message));
        if (connection && closed_while_idle(*connection)) connection.reset();
        for (int attempt = 0;; ++attempt) {
            bool reused = connection != nullptr;
            if (!reused) {
                auto opened = co_await self->open();
                if (!opened) {
                    self->release(nullptr);
                    self->inbox_->on_failed(id, opened.error());
                    co_return;
                }
                connection = std::move(*opened);
            }
            connection->tcp().expires_after(self->options_.request_timeout);
            auto exchanged = co_await std::visit(
                [&](auto& stream) { return exchange_on(*stream, connection->buffer, request); }, connection->stream);
            if (!exchanged) {
                connection.reset();
                if (reused && attempt == 0 && safe_to_send_again(exchanged.error(), idempotent)) continue;
                self->release(nullptr);
                self->inbox_->on_failed(id, exchange_error(exchanged.error(), self->options_));
                co_return;
            }
            connection->tcp().expires_never();
            self->release(exchanged->keep_alive ? std::move(connection) : nullptr);
            self->deliver(id, std::move(*exchanged));
            co_return;
        }
    }

    // A connection comes back after an exchange (null: it is gone), making room for the queue.
    void release(std::unique_ptr<HttpConnection> connection) {
        if (connection && !closed_) {
            idle_.push_back(std::move(connection));
        } else {
            --open_;
        }
        pump();
    }

    void deliver(std::uint64_t id, Exchange exchange) {
        if (exchange.status != 200) {
            // Errors of the RPC itself may come with another status but still as an RPC answer.
            auto decoded = cbor::decode(exchange.body);
            if (!decoded || (*decoded)["error"].is_none()) {
                inbox_->on_failed(id, Error::protocol(fmt::format("The database answered HTTP {} {}", exchange.status,
                                                                  exchange.reason)));
                return;
            }
        }
        inbox_->on_message(exchange.body, id);
    }

    http::request<http::string_body> request_for(std::string message) {
        http::request<http::string_body> request{http::verb::post, endpoint_.target, 11};
        request.set(http::field::host, endpoint_.host_header);
        request.set(http::field::user_agent, "velka");
        request.set(http::field::content_type, "application/cbor");
        request.set(http::field::accept, "application/cbor");
        {
            std::lock_guard lock(session_mutex_);
            if (!session_.ns.empty()) request.set("surreal-ns", session_.ns);
            if (!session_.db.empty()) request.set("surreal-db", session_.db);
            if (session_.root)
                request.set(http::field::authorization,
                            "Basic " + base64(session_.root->user + ":" + session_.root->pass));
        }
        request.keep_alive(true);
        request.body() = std::move(message);
        request.prepare_payload();
        return request;
    }

    asio::awaitable<std::expected<std::unique_ptr<HttpConnection>, Error>> open() {
        tcp::resolver resolver(strand_);
        auto [resolve_ec, addresses] =
            co_await resolver.async_resolve(endpoint_.host, std::to_string(endpoint_.port), kTuple);
        if (resolve_ec) co_return std::unexpected(connect_failure(endpoint_, "cannot resolve the host: " + resolve_ec.message()));
        auto connection = std::make_unique<HttpConnection>();
        if (!tls_) {
            connection->stream = std::make_unique<beast::tcp_stream>(strand_);
        } else {
            auto stream = std::make_unique<TlsStream>(strand_, *tls_);
            if (auto prepared = prepare_tls(stream->native_handle(), endpoint_.host); !prepared)
                co_return std::unexpected(prepared.error());
            connection->stream = std::move(stream);
        }
        connection->tcp().expires_after(options_.request_timeout);
        auto [connect_ec, ignored] = co_await connection->tcp().async_connect(addresses, kTuple);
        if (connect_ec) co_return std::unexpected(connect_failure(endpoint_, connect_ec.message()));
        if (auto* tls = std::get_if<std::unique_ptr<TlsStream>>(&connection->stream)) {
            auto [tls_ec] = co_await (*tls)->async_handshake(asio::ssl::stream_base::client, kTuple);
            if (tls_ec) co_return std::unexpected(connect_failure(endpoint_, tls_failure(tls_ec, (*tls)->native_handle())));
        }
        co_return connection;
    }

    asio::strand<asio::any_io_executor> strand_;
    Endpoint endpoint_;
    std::shared_ptr<asio::ssl::context> tls_;
    std::shared_ptr<Inbox> inbox_;
    ClientOptions options_;
    // On the strand:
    std::vector<std::unique_ptr<HttpConnection>> idle_;
    struct Queued {
        std::uint64_t id;
        std::string message;
        bool idempotent;
    };
    std::deque<Queued> queued_;
    std::size_t open_ = 0;  // idle and busy
    bool closed_ = false;
    std::mutex session_mutex_;
    SessionState session_;
};

}  // namespace

asio::awaitable<Connected> connect_http(asio::any_io_executor executor, const Endpoint& endpoint,
                                        std::shared_ptr<Inbox> inbox, const ClientOptions& options) {
    std::shared_ptr<asio::ssl::context> tls;
    if (endpoint.tls) {
        auto context = client_tls_context();
        if (!context) co_return std::unexpected(context.error());
        tls = std::move(*context);
    }
    auto strand = asio::make_strand(executor);
    auto transport = std::make_shared<HttpTransport>(strand, endpoint, std::move(tls), std::move(inbox), options);
    // The pool lives on the strand; warm it up there.
    auto error = co_await platform::async::spawn_child(strand, transport->warm_up(), asio::use_awaitable);
    if (error) co_return std::unexpected(*error);
    co_return transport;
}

}  // namespace platform::surreal::detail
