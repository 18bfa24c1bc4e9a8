/*
 * Peer checking is split between the shared context and the single connection. client_context
 * demands a certificate and loads the trusted authorities, expect_peer tells one SSL whose
 * certificate to accept, and certificate_refusal reads the verdict OpenSSL left in that SSL.
 * Without expect_peer the chain would be checked but not whom it belongs to.
 */
#include "platform/tls/client.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/address.hpp>

#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

namespace platform::tls {

namespace asio = boost::asio;

std::expected<std::shared_ptr<asio::ssl::context>, std::string> client_context(std::string_view extra_trusted_pem) {
    std::shared_ptr<asio::ssl::context> context;
    // The constructor reports failure by throwing, unlike the later calls, which fill an error
    // code.
    try {
        context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    } catch (const std::exception& e) {
        return std::unexpected(std::string("cannot make a TLS context: ") + e.what());
    }
    if (SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_2_VERSION) != 1)
        return std::unexpected(std::string("cannot require TLS 1.2"));
    boost::system::error_code ec;
    context->set_verify_mode(asio::ssl::verify_peer, ec);
    if (ec) return std::unexpected("cannot require the peer's certificate: " + ec.message());
    context->set_default_verify_paths(ec);
    if (ec) return std::unexpected("cannot load the system trust store: " + ec.message());
    if (!extra_trusted_pem.empty()) {
        context->add_certificate_authority(asio::buffer(extra_trusted_pem.data(), extra_trusted_pem.size()), ec);
        if (ec) return std::unexpected("cannot load the extra trusted certificates: " + ec.message());
    }
    return context;
}

std::expected<void, std::string> expect_peer(SSL* ssl, const std::string& host) {
    boost::system::error_code not_an_address;
    asio::ip::make_address(host, not_an_address);
    // Whatever parses as an address counts as one: "::1" does, "localhost" does not.
    const bool is_address = !not_an_address;
    // SNI carries host names only, never address literals.
    if (!is_address && SSL_set_tlsext_host_name(ssl, host.c_str()) != 1)
        return std::unexpected("cannot set the TLS server name " + host);
    // OpenSSL's own name check, so a mismatch is reported as such in the verify result.
    auto* param = SSL_get0_param(ssl);
    // An address is matched against the certificate's IP entries, a name against its DNS names, so
    // the two need different setters.
    const int named = is_address ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str())
                                 : X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
    if (named != 1) return std::unexpected("cannot verify the TLS peer name " + host);
    // A wildcard must be a whole label: "*.example.org" can match, "db*.example.org" cannot.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    return {};
}

std::optional<std::string> certificate_refusal(const SSL* ssl) {
    // The result is also X509_V_OK before a handshake or when no certificate came, so an empty
    // return does not prove that the peer was verified.
    const long verify = SSL_get_verify_result(ssl);
    if (verify == X509_V_OK) return std::nullopt;
    return std::string(X509_verify_cert_error_string(verify));
}

}  // namespace platform::tls
