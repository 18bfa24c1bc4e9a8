/*
 * Wraps the shared TLS helpers so that their failures become connection errors or readable text
 * for the transports.
 */
#include "tls.hpp"

#include "platform/tls/client.hpp"

namespace platform::surreal::detail {

std::expected<std::shared_ptr<asio::ssl::context>, Error> client_tls_context() {
    auto context = tls::client_context();
    if (!context) return std::unexpected(Error::connection("Cannot set up TLS: " + context.error()));
    return std::move(*context);
}

std::expected<void, Error> prepare_tls(SSL* connection, const std::string& host) {
    if (!tls::expect_peer(connection, host))
        return std::unexpected(Error::connection("Cannot set up TLS for the host " + host));
    return {};
}

// Asks for a certificate refusal first, since it names the actual cause; the error code's general
// message serves only when there is none.
std::string tls_failure(const boost::system::error_code& ec, SSL* connection) {
    if (auto refusal = tls::certificate_refusal(connection))
        return "the server's certificate was refused: " + *refusal;
    return "TLS handshake failed: " + ec.message();
}

}  // namespace platform::surreal::detail
