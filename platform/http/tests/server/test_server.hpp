/*
 * A test moves its Router into a TestServer, asks it for the port and connects one or more
 * TestClients to it. The server runs on its own threads, while the client blocks the test thread
 * until a reply is complete and returns it as a plain Reply. Event streams are read in steps
 * instead: the head first, then body bytes up to an expected text. answer() supplies fixed
 * endpoints for routes whose content does not matter.
 */
#pragma once
// A router served on a loopback port by two threads, and a small blocking Beast client that
// talks to it over a real socket.

#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/http/server.hpp"

namespace platform::http::testing {

namespace beast = boost::beast;
using tcp = asio::ip::tcp;

// Serves from construction to destruction. The context outlives the joined threads, and coroutines
// still waiting at that point are dropped along with it.
class TestServer {
public:
    explicit TestServer(Router router, ServeOptions options = {}) {
        // Port 0 lets the system pick a free port, so tests can run side by side. The acceptor is
        // already listening here, so a client may connect as soon as the constructor returns.
        tcp::acceptor acceptor(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        // Must be read before the acceptor is moved into serve() below.
        port_ = acceptor.local_endpoint().port();
        asio::co_spawn(io_, serve(std::move(acceptor), std::move(router), std::move(options)), asio::detached);
        // Starts after the serve coroutine is queued; with no work in the context, run() would
        // return straight away. With two threads, handlers can really run in parallel, so state
        // they share needs a lock or an atomic.
        for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    }
    ~TestServer() {
        // serve() keeps waiting for connections, so run() would not end by itself; stopping first
        // is what lets the joins return.
        io_.stop();
        for (auto& thread : threads_) thread.join();
    }
    std::uint16_t port() const { return port_; }

private:
    asio::io_context io_;
    std::uint16_t port_ = 0;
    std::vector<std::thread> threads_;
};

struct Reply {
    unsigned status = 0;
    beast_http::fields headers;
    std::string body;
    bool keep_alive = false;

    // A missing field and an empty one both give an empty string; has_header() tells them apart.
    std::string header(std::string_view name) const {
        auto it = headers.find(name);
        return it == headers.end() ? std::string() : std::string(it->value());
    }
    bool has_header(std::string_view name) const { return headers.find(name) != headers.end(); }
};

struct Header {
    std::string name;
    std::string value;
};

// One connection; every call blocks at most a few seconds, so a broken server fails the test
// instead of hanging it.
class TestClient {
public:
    // `before_connect` runs once the socket is open, before it connects.
    explicit TestClient(std::uint16_t port, const std::function<void()>& before_connect = {}) : socket_(io_) {
        socket_.open(tcp::v4());
        if (before_connect) before_connect();
        socket_.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
        timeval timeout{5, 0};
        ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    }

    // Passes on to read() whether this was a HEAD request, because the reply alone does not show
    // it. Callers that use write() and read() directly have to do this themselves.
    Reply send(beast_http::verb method, std::string_view target, std::vector<Header> headers = {},
               std::string body = {}, unsigned version = 11) {
        write(method, target, std::move(headers), std::move(body), version);
        return read(method == beast_http::verb::head);
    }
    Reply get(std::string_view target, std::vector<Header> headers = {}) {
        return send(beast_http::verb::get, target, std::move(headers));
    }

    void write(beast_http::verb method, std::string_view target, std::vector<Header> headers, std::string body,
               unsigned version = 11) {
        beast_http::request<beast_http::string_body> request(method, target, version);
        request.set(beast_http::field::host, "127.0.0.1");
        // set() replaces a field of the same name, so a caller can override Host, and of two
        // headers with one name the last is sent.
        for (auto& header : headers) request.set(header.name, header.value);
        // An empty POST still goes through prepare_payload(), which gives it a Content-Length of
        // 0. A bodiless GET is sent without any length.
        if (!body.empty() || method == beast_http::verb::post || method == beast_http::verb::patch) {
            request.body() = std::move(body);
            request.prepare_payload();
        }
        beast_http::write(socket_, request);
    }

    Reply read(bool head = false) {
        beast_http::response_parser<beast_http::string_body> parser;
        // Lifts Beast's default limit on body size, so large replies can be read.
        parser.body_limit(boost::none);
        // A HEAD reply names a Content-Length but has no body; without skip the parser would wait
        // for bytes that never come.
        parser.skip(head);
        // Bytes received beyond this message stay in buffer_ for the next read, which is why the
        // buffer belongs to the connection and not to the call. Errors are thrown and fail the
        // test.
        beast_http::read(socket_, buffer_, parser);
        auto& message = parser.get();
        Reply reply{message.result_int(), static_cast<const beast_http::fields&>(message), message.body(),
                    message.keep_alive()};
        return reply;
    }

    // For event streams: reads the head, then body bytes until `until` has arrived.
    Reply read_head() {
        // A fresh parser for each stream. It is kept in the object because the calls below go on
        // with it, so they require this one first.
        stream_parser_.emplace();
        stream_parser_->body_limit(boost::none);
        beast_http::read_header(socket_, buffer_, *stream_parser_);
        auto& message = stream_parser_->get();
        return Reply{message.result_int(), static_cast<const beast_http::fields&>(message), {}, message.keep_alive()};
    }
    // Returns the whole body received since the head, not just the new part, so a repeated call
    // with a text already seen returns at once. If the stream ends first, the result lacks the
    // text.
    std::string read_stream_until(std::string_view until) {
        auto& body = stream_parser_->get().body();
        while (body.find(until) == std::string::npos && !stream_parser_->is_done())
            beast_http::read_some(socket_, buffer_, *stream_parser_);
        return body;
    }
    bool stream_done() const { return stream_parser_->is_done(); }

    // True when the server has closed its side: a read sees the end.
    bool closed_by_server() {
        char byte;
        boost::system::error_code ec;
        // Bytes already buffered have not been consumed yet, so the end has not been reached.
        if (buffer_.size() > 0) return false;
        socket_.read_some(asio::buffer(&byte, 1), ec);
        // A reset counts as closed too: the server may end the connection while data is still
        // unread on its side.
        return ec == asio::error::eof || ec == asio::error::connection_reset;
    }

    void close() {
        // Errors are ignored, as the server may have closed the connection first.
        boost::system::error_code ignored;
        socket_.shutdown(tcp::socket::shutdown_both, ignored);
        socket_.close(ignored);
    }

    tcp::socket& socket() { return socket_; }

private:
    // Never run, since the client uses blocking calls only; it exists because a socket needs a
    // context, and it must be declared before socket_.
    asio::io_context io_;
    tcp::socket socket_;
    beast::flat_buffer buffer_;
    std::optional<beast_http::response_parser<beast_http::string_body>> stream_parser_;
};

// An endpoint that answers with a fixed text.
inline Endpoint answer(std::string text, beast_http::status status = beast_http::status::ok) {
    // The text stays in the endpoint and is not moved out, so one endpoint can answer any number
    // of requests.
    return [text = std::move(text), status](Request&) -> asio::awaitable<Response> {
        co_return Response::text(status, text);
    };
}

}  // namespace platform::http::testing
