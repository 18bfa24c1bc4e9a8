#pragma once
// What a reverse proxy says about the client's own request: the host the browser asked for and
// whether it spoke https. A proxy may rewrite Host to its upstream address, so the first
// X-Forwarded-Host value, else the host= of the first Forwarded element, stands for the browser's
// host; a cross-site page cannot set these headers on a request, so trusting them grants nothing
// the browser did not ask for.

#include <optional>
#include <string>

#include "platform/http/server/request.hpp"

namespace platform::http {

// The host (and port) the browser addressed: the forwarded host when a proxy gave one, else Host.
std::optional<std::string> public_host(const Request& request);

// True when a proxy in front says the browser's request came over https (the first
// X-Forwarded-Proto value, else proto= of the first Forwarded element).
bool forwarded_https(const Request& request);

}  // namespace platform::http
