#pragma once
// A failure of the HTTP client: name resolution, connection, TLS, time-out, or a malformed answer.

#include <string>

namespace platform::http {

struct ClientError {
    enum class Kind {
        InvalidRequest,   // the URL or the request could not be used as given
        Connect,          // name resolution or TCP connection
        Tls,              // handshake, certificate or host-name verification
        Timeout,          // connect, total or silence time-out
        Protocol,         // the peer broke HTTP, or the connection ended early
        TooManyRedirects,
        BodyTooLarge,
    };

    std::string message;
    Kind kind = Kind::Protocol;

    const std::string& display() const { return message; }
    std::string debug() const { return "ClientError(\"" + message + "\")"; }
};

}  // namespace platform::http
