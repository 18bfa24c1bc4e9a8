#pragma once
// One TCP or TLS connection to an endpoint, with deadline-bound reads and writes.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "client/endpoint.hpp"
#include "platform/http/client_error.hpp"

namespace platform::http::client {

namespace asio = boost::asio;
namespace beast = boost::beast;
using Clock = std::chrono::steady_clock;
using Parser = beast::http::response_parser<beast::http::buffer_body>;

class Connection {
public:
    static asio::awaitable<std::expected<std::unique_ptr<Connection>, ClientError>> open(
        const Endpoint& endpoint, asio::ssl::context& tls, std::chrono::milliseconds connect_timeout,
        Clock::time_point deadline);

    // On failure, `sent_nothing` tells whether not one byte of the request left.
    asio::awaitable<std::expected<void, ClientError>> write(
        beast::http::request<beast::http::string_body>& request, Clock::time_point deadline, bool& sent_nothing);
    asio::awaitable<std::expected<void, ClientError>> read_header(Parser& parser, Clock::time_point deadline);
    // Some body bytes, or no value when the body is complete.
    asio::awaitable<std::expected<std::optional<std::string>, ClientError>> read_piece(
        Parser& parser, Clock::time_point deadline);

    const Endpoint& endpoint() const { return endpoint_; }
    asio::any_io_executor executor();
    // The peer has neither closed the connection nor sent anything unasked, so a request may
    // follow; checked without waiting.
    bool still_open();
    // Nothing read beyond the last answer.
    bool drained() const { return buffer_.size() == 0; }

private:
    explicit Connection(Endpoint endpoint) : endpoint_(std::move(endpoint)) {}
    beast::tcp_stream& lowest();
    ClientError failure(const boost::system::error_code& ec, std::string_view during) const;

    Endpoint endpoint_;
    std::unique_ptr<beast::tcp_stream> plain_;
    std::unique_ptr<beast::ssl_stream<beast::tcp_stream>> tls_;
    beast::flat_buffer buffer_;
};

}  // namespace platform::http::client
