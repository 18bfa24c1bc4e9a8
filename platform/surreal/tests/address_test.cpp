/*
 * Checks parse_address() against two tables: addresses with the endpoint they must give, and
 * addresses with the exact error text they must cause. Each row runs under a trace of its address,
 * so a failure names the row.
 */
#include "platform/surreal/address.hpp"

#include <gtest/gtest.h>

namespace platform::surreal {
namespace {

using T = Endpoint::Transport;

struct AcceptedCase {
    const char* address;
    Endpoint want;
};

// The rows pin down what is derived. A default port (443 for wss, 80 for http) is filled in but
// stays out of the host header. An IPv6 host loses its brackets, while the header keeps them.
// "/rpc" is added to a base path, as "/base/" gives "/base/rpc", but not a second time when it is
// already there.
TEST(Address, accepts_each_transport_form) {
    const AcceptedCase cases[] = {
        {"memory", {T::Memory}},
        {"mem://", {T::Memory}},
        {"ws://127.0.0.1:8000", {T::WebSocket, false, "127.0.0.1", "127.0.0.1:8000", 8000, "/rpc"}},
        {"ws://localhost:8000/rpc", {T::WebSocket, false, "localhost", "localhost:8000", 8000, "/rpc"}},
        {"wss://db.example.com", {T::WebSocket, true, "db.example.com", "db.example.com", 443, "/rpc"}},
        {"wss://db.example.com/base/", {T::WebSocket, true, "db.example.com", "db.example.com", 443, "/base/rpc"}},
        {"http://[::1]:8000", {T::Http, false, "::1", "[::1]:8000", 8000, "/rpc"}},
        {"https://db.example.com:9443/", {T::Http, true, "db.example.com", "db.example.com:9443", 9443, "/rpc"}},
        {"http://db", {T::Http, false, "db", "db", 80, "/rpc"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        auto got = parse_address(c.address);
        ASSERT_TRUE(got) << got.error().debug();
        EXPECT_EQ(*got, c.want);
    }
}

struct RefusedCase {
    const char* address;
    const char* message;
};

// Three kinds of refusal are told apart: a storage engine that is known but not enabled, an
// unknown scheme, and text that is no URL. "localhost:8000" is of the last kind, as it has no
// "://", and so is port 99999, above the 65535 limit. "memory" is accepted only as a bare word.
TEST(Address, refuses_other_addresses_with_the_users_message) {
    const RefusedCase cases[] = {
        {"rocksdb://data/db", "Cannot connect to the `rocksdb` storage engine as it is not enabled in this build of SurrealDB"},
        {"surrealkv://data", "Cannot connect to the `surrealkv` storage engine as it is not enabled in this build of SurrealDB"},
        {"tikv://pd:2379", "Cannot connect to the `tikv` storage engine as it is not enabled in this build of SurrealDB"},
        {"foundationdb://x", "Cannot connect to the `foundationdb` storage engine as it is not enabled in this build of SurrealDB"},
        {"surrealcs://x", "Cannot connect to the `surrealcs` storage engine as it is not enabled in this build of SurrealDB"},
        {"ftp://host/x", "Unsupported protocol or storage engine, `ftp`"},
        {"wsx://host", "Unsupported protocol or storage engine, `wsx`"},
        {"httpx://host", "Unsupported protocol or storage engine, `httpx`"},
        {"localhost:8000", "Invalid URL: localhost:8000"},
        {"", "Invalid URL: "},
        {"memory://", "Unsupported protocol or storage engine, `memory`"},
        {"ws://", "Invalid URL: ws://"},
        {"ws//host", "Invalid URL: ws//host"},
        {"http://host:99999", "Invalid URL: http://host:99999"},
        {"http://exa mple.com", "Invalid URL: http://exa mple.com"},
        {"1abc://x", "Invalid URL: 1abc://x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        auto got = parse_address(c.address);
        // Stops here if the address was accepted, since there is then no error to read.
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().kind, ErrorKind::Address);
        EXPECT_EQ(got.error().display(), c.message);
    }
}

}  // namespace
}  // namespace platform::surreal
