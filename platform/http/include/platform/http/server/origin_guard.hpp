#pragma once
// Refuses cross-site state changes on cookie-authenticated routes: a request with a method other
// than GET and HEAD whose Origin header, or failing that Referer, names a host (and port) other
// than the request's own (public_host: the host a reverse proxy forwarded, else Host) is answered
// 403 before anything inside runs. Requests with neither header pass, as do origins that match.

#include "platform/http/server/router.hpp"

namespace platform::http {

Middleware same_origin_only();

}  // namespace platform::http
