#pragma once
// Where a URL points: scheme, host, port and the request target.

#include <expected>
#include <string>
#include <string_view>

#include "platform/http/client_error.hpp"

namespace platform::http::client {

struct Endpoint {
    bool tls = false;
    std::string host;         // as resolved: IPv6 literals without brackets
    std::string port;
    std::string host_header;  // host, and the port when it is not the scheme's default
    std::string target;       // path and query, at least "/"

    bool same_origin(const Endpoint& other) const {
        return tls == other.tls && host == other.host && port == other.port;
    }
};

std::expected<Endpoint, ClientError> parse_endpoint(std::string_view url);

// `location` resolved against `base`, as a redirect's Location header is.
std::expected<std::string, ClientError> resolve_location(std::string_view base, std::string_view location);

}  // namespace platform::http::client
