#pragma once
// A failure of the HTTP client: name resolution, connection, TLS, time-out, or a malformed answer.

#include <string>

namespace platform::http {

struct ClientError {
    std::string message;

    const std::string& display() const { return message; }
    std::string debug() const { return "ClientError(\"" + message + "\")"; }
};

}  // namespace platform::http
