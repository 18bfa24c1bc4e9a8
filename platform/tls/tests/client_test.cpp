// The client set-up on its own; handshakes against real servers are tested where the HTTP client
// and the database client use it.
#include "platform/tls/client.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace platform::tls {
namespace {

using Ssl = std::unique_ptr<SSL, decltype(&SSL_free)>;

TEST(TlsClient, context_speaks_nothing_below_tls_1_2_and_checks_the_peer) {
    auto context = client_context();
    ASSERT_TRUE(context) << context.error();
    EXPECT_EQ(SSL_CTX_get_min_proto_version((*context)->native_handle()), TLS1_2_VERSION);
    // Equality, not a bit test: an extra verify flag on the context would fail here too.
    EXPECT_EQ(SSL_CTX_get_verify_mode((*context)->native_handle()), SSL_VERIFY_PEER);
}

TEST(TlsClient, refuses_extra_authorities_that_are_no_certificates) {
    // The PEM markers are proper and only the body is bad, so the text is not empty and reaches
    // the loading step.
    auto context = client_context("-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n");
    ASSERT_FALSE(context);
    // Only the prefix is compared, because the rest is the library's own message.
    EXPECT_TRUE(context.error().starts_with("cannot load the extra trusted certificates: ")) << context.error();
}

TEST(TlsClient, names_go_in_sni_and_addresses_do_not) {
    auto context = client_context();
    ASSERT_TRUE(context) << context.error();
    struct Case {
        const char* host;
        const char* server_name;  // null: none sent
    };
    const Case cases[] = {
        {"db.example.org", "db.example.org"},
        {"localhost", "localhost"},
        {"127.0.0.1", nullptr},
        {"::1", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        // Each row gets a new SSL from the one context, so a name set for an earlier host cannot
        // show up in a later row.
        Ssl ssl(SSL_new((*context)->native_handle()), &SSL_free);
        ASSERT_TRUE(ssl);
        ASSERT_TRUE(expect_peer(ssl.get(), c.host));
        const char* sent = SSL_get_servername(ssl.get(), TLSEXT_NAMETYPE_host_name);
        if (c.server_name) {
            ASSERT_NE(sent, nullptr);
            EXPECT_STREQ(sent, c.server_name);
        } else {
            EXPECT_EQ(sent, nullptr);
        }
        // No handshake has run, so the verify result is still OK and there is no refusal to
        // report.
        EXPECT_FALSE(certificate_refusal(ssl.get()));
    }
}

}  // namespace
}  // namespace platform::tls
