#pragma once
// The session cookie is Secure, so a browser keeps it only over https or on loopback. A sign-in
// or sign-up page reached over plain http at another host would create the session and then lose
// it without a word; the pages name that host and say how to reach Velka instead.

#include <expected>
#include <optional>
#include <string>

#include "common/utils/template_engine.hpp"
#include "platform/http/server/request.hpp"
#include "platform/http/server/response.hpp"

namespace html_router::routes {

// The host of a request over plain http (no https forwarded by a proxy) to a host that is not
// loopback; none where the browser keeps the cookie.
struct InsecureHost {
    std::optional<std::string> host;
    static std::expected<InsecureHost, platform::http::Response> from_request(platform::http::Request& request);
};

// The context of the sign-in and sign-up pages: `insecure_host` when the cookie will be dropped.
common::utils::template_engine::Value sign_in_page_context(const InsecureHost& insecure);

}  // namespace html_router::routes
