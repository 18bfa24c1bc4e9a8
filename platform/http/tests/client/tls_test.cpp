/*
 * Checks how the HTTPS client verifies certificates, against a real TLS server inside the test
 * process. For each case a new key and self-signed certificate are made, their PEM text goes to a
 * server running on its own thread, and one request is sent to the port the kernel gave it. A
 * self-signed certificate is its own issuer, so passing the same PEM to the client as extra trust
 * settles the chain and leaves the host check as the deciding step. The outcome is then read from
 * the answer's error kind and message.
 */
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <memory>
#include <thread>

#include "platform/http/client.hpp"
#include "testing/run_sync.hpp"

namespace platform::http {
namespace {

namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
using ::testing::run_sync;

// Both members are PEM text, and cert_pem does double duty: the server presents it and the client
// may be told to trust it.
struct Credentials {
    std::string cert_pem;
    std::string key_pem;
};

// Lets an OpenSSL PEM writer fill a memory BIO, then turns its contents into a string.
std::string pem_of(const std::function<int(BIO*)>& write) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    write(bio.get());
    char* data = nullptr;
    // The pointer goes to the BIO's own buffer, so the bytes must be copied before bio is freed on
    // return.
    long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

// A fresh self-signed certificate for the given subject alternative names, such as "IP:127.0.0.1".
Credentials self_signed(const char* alt_names) {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
    std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
    // The version field counts from zero: 2 means X.509 v3, the version that allows extensions.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    // Validity starts 60 seconds in the past, so the certificate is already valid when the
    // handshake comes a moment later.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
    X509_set_pubkey(cert.get(), key.get());
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("velka test"), -1, -1, 0);
    // Issuer and subject are the same name, and the key that signs below is the certificate's own,
    // which makes it self-signed.
    X509_set_issuer_name(cert.get(), name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, alt_names);
    // X509_add_ext appends a copy (-1 is the end), so ext still belongs to this function and is
    // freed next.
    X509_add_ext(cert.get(), ext, -1);
    X509_EXTENSION_free(ext);
    // Signing comes last because the signature covers the fields set above; a later change would
    // make it invalid.
    X509_sign(cert.get(), key.get(), EVP_sha256());
    return {pem_of([&](BIO* b) { return PEM_write_bio_X509(b, cert.get()); }),
            pem_of([&](BIO* b) { return PEM_write_bio_PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr); })};
}

// An HTTPS server on a loopback port that answers every request with "secure".
class TlsServer {
public:
    // The socket is listening before the constructor returns, so a client may connect at once,
    // even if the thread has not yet run. Port 0 lets the kernel pick a free one, which port()
    // reads back.
    explicit TlsServer(const Credentials& credentials) {
        tls_.use_certificate_chain(asio::buffer(credentials.cert_pem));
        tls_.use_private_key(asio::buffer(credentials.key_pem), asio::ssl::context::pem);
        acceptor_.open(tcp::v4());
        acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
        acceptor_.listen();
        // The accept loop is queued before the thread starts; without waiting work, io_.run()
        // would return straight away.
        asio::co_spawn(io_, accept_loop(), asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }
    // The thread uses this object's members, so it must be stopped and joined before they are
    // destroyed. Connections still open are dropped rather than finished.
    ~TlsServer() {
        io_.stop();
        thread_.join();
    }
    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

private:
    asio::awaitable<void> accept_loop() {
        for (;;) {
            auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            // Each connection gets its own coroutine, so a slow handshake does not hold up the
            // next accept.
            asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
        }
    }
    // Serves one request and then shuts the connection down. Errors come back as values through
    // as_tuple, so a client that rejects the certificate ends this coroutine quietly instead of
    // throwing.
    asio::awaitable<void> serve(tcp::socket socket) {
        constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
        beast::ssl_stream<beast::tcp_stream> stream(std::move(socket), tls_);
        auto [handshake] = co_await stream.async_handshake(asio::ssl::stream_base::server, tuple);
        if (handshake) co_return;
        beast::flat_buffer buffer;
        bhttp::request<bhttp::string_body> request;
        auto [read, n] = co_await bhttp::async_read(stream, buffer, request, tuple);
        if (read) co_return;
        // Beast writes the version as major times ten plus minor, so 11 is HTTP/1.1.
        bhttp::response<bhttp::string_body> response{bhttp::status::ok, 11};
        response.body() = "secure";
        response.prepare_payload();
        co_await bhttp::async_write(stream, response, tuple);
        co_await stream.async_shutdown(tuple);
    }

    asio::io_context io_{1};
    asio::ssl::context tls_{asio::ssl::context::tls_server};
    tcp::acceptor acceptor_{io_};
    std::thread thread_;
};

// In "trusted_but_other_name", for example, the certificate is in the client's trust and the chain
// passes, but the URL says localhost while the certificate names other.example, so the request
// must fail with "hostname mismatch". The first case is the reverse: its names fit and the trust
// is absent.
TEST(ClientTls, verifies_the_chain_and_the_host_name) {
    struct Case {
        const char* name;
        const char* alt_names;
        bool trusted;
        const char* host;
        bool succeeds;
        const char* reason;
    };
    const Case cases[] = {
        {"untrusted_self_signed", "IP:127.0.0.1,DNS:localhost", false, "127.0.0.1", false, "self-signed"},
        {"trusted_address", "IP:127.0.0.1", true, "127.0.0.1", true, ""},
        {"trusted_name", "DNS:localhost", true, "localhost", true, ""},
        {"trusted_but_other_name", "DNS:other.example", true, "localhost", false, "hostname mismatch"},
        {"trusted_but_other_address", "IP:127.0.0.2", true, "127.0.0.1", false, "IP address mismatch"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto credentials = self_signed(c.alt_names);
        TlsServer server(credentials);
        ClientSettings settings;
        settings.total_timeout = std::chrono::seconds(5);
        if (c.trusted) settings.extra_trusted_pem = credentials.cert_pem;
        std::string url = "https://" + std::string(c.host) + ":" + std::to_string(server.port()) + "/";
        auto answer = run_sync(Client(settings).send({Verb::get, url, {}, {}}));
        if (c.succeeds) {
            ASSERT_TRUE(answer.has_value()) << answer.error().message;
            EXPECT_EQ(answer->body, "secure");
        } else {
            ASSERT_FALSE(answer.has_value());
            EXPECT_EQ(answer.error().kind, ClientError::Kind::Tls) << answer.error().message;
            // Chain and host failures share the Tls kind, so the message text is what tells them
            // apart.
            EXPECT_NE(answer.error().message.find(c.reason), std::string::npos) << answer.error().message;
        }
    }
}

// No server is started here, so the Tls error has to come from the unreadable PEM and not from a
// handshake.
TEST(ClientTls, refuses_extra_certificates_that_do_not_read) {
    ClientSettings settings;
    settings.extra_trusted_pem = "-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n";
    auto answer = run_sync(Client(settings).send({Verb::get, "https://127.0.0.1:1/", {}, {}}));
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().kind, ClientError::Kind::Tls);
}

}  // namespace
}  // namespace platform::http
