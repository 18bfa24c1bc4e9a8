#pragma once
// TLS for wss and https, set up by platform/tls, with its failures as the client's errors.

#include <boost/asio/ssl.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <expected>
#include <memory>
#include <string>

#include "platform/surreal/error.hpp"

namespace platform::surreal::detail {

namespace asio = boost::asio;
using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;

std::expected<std::shared_ptr<asio::ssl::context>, Error> client_tls_context();

// Sets SNI and host name verification on a stream's connection before its handshake.
std::expected<void, Error> prepare_tls(SSL* connection, const std::string& host);

// A readable reason for a failed handshake, naming certificate problems as such.
std::string tls_failure(const boost::system::error_code& ec, SSL* connection);

}  // namespace platform::surreal::detail
