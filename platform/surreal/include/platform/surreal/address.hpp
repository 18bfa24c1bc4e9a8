#pragma once
// What a database address names: a server over WebSocket or HTTP (plain or TLS), or the
// private in-memory engine of a child `dbhost --stdio`.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "platform/surreal/error.hpp"

namespace platform::surreal {

struct Endpoint {
    enum class Transport : std::uint8_t { WebSocket, Http, Memory };

    Transport transport = Transport::Memory;
    bool tls = false;
    std::string host;         // for name resolution and TLS: no brackets around IPv6
    std::string host_header;  // for Host: as written, with a non-default port
    std::uint16_t port = 0;
    std::string target;       // the RPC path, "/rpc" unless the address names one ending in it

    friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

// Refusals are ErrorKind::Address errors with the texts users see:
//   "Invalid URL: <address>"
//   "Unsupported protocol or storage engine, `<scheme>`"
//   "Cannot connect to the `<engine>` storage engine as it is not enabled in this build of SurrealDB"
std::expected<Endpoint, Error> parse_address(std::string_view address);

}  // namespace platform::surreal
