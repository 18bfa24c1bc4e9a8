#include "tls.hpp"

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

namespace platform::surreal::detail {

std::expected<std::shared_ptr<asio::ssl::context>, Error> client_tls_context() {
    try {
        auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
        context->set_default_verify_paths();
        context->set_verify_mode(asio::ssl::verify_peer);
        return context;
    } catch (const std::exception& e) {
        return std::unexpected(Error::connection(std::string("Cannot set up TLS: ") + e.what()));
    }
}

std::expected<void, Error> prepare_tls(TlsStream& stream, const std::string& host) {
    SSL* ssl = stream.native_handle();
    boost::system::error_code ec;
    asio::ip::make_address(host, ec);
    const bool is_ip = !ec;
    // OpenSSL's own name check, so a mismatch is reported as such in the verify result.
    bool ok = is_ip ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) == 1
                    : SSL_set1_host(ssl, host.c_str()) == 1 && SSL_set_tlsext_host_name(ssl, host.c_str()) == 1;
    if (!ok) return std::unexpected(Error::connection("Cannot set up TLS for the host " + host));
    return {};
}

std::string tls_failure(const boost::system::error_code& ec, TlsStream& stream) {
    long verify = SSL_get_verify_result(stream.native_handle());
    if (verify != X509_V_OK) {
        return std::string("the server's certificate was refused: ") + X509_verify_cert_error_string(verify);
    }
    return "TLS handshake failed: " + ec.message();
}

}  // namespace platform::surreal::detail
