#pragma once
// The one TLS client set-up of the system, for every protocol that speaks TLS to a server: the
// peer's certificate chain is checked against the system trust store (and any authorities the
// caller adds), its name or address against the host it was reached by; SNI carries host names;
// nothing below TLS 1.2 is spoken. Failures are texts for the caller to put in its own errors.

#include <boost/asio/ssl/context.hpp>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <openssl/ssl.h>

namespace platform::tls {

// A context for client connections. `extra_trusted_pem`: certificates (PEM) of authorities
// trusted beside the system's, for a private certificate authority.
std::expected<std::shared_ptr<boost::asio::ssl::context>, std::string> client_context(
    std::string_view extra_trusted_pem = {});

// Before the handshake of one connection to `host` (a name, or an address without brackets).
std::expected<void, std::string> expect_peer(SSL* ssl, const std::string& host);

// Why the peer's certificate was refused, when that is why a handshake failed.
std::optional<std::string> certificate_refusal(const SSL* ssl);

}  // namespace platform::tls
