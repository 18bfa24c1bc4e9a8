/*
 * Decides whether a request came over plain http to a host that is not loopback, and turns that
 * into the data the sign-in pages show. The request's public host is reduced to a bare lower-case
 * name for the loopback test, while the InsecureHost keeps the host as received, port included, so
 * that the page context can build a localhost address from it.
 */
#include "routes/auth/insecure_host.hpp"

#include <algorithm>
#include <cctype>

#include "platform/http/server/forwarded.hpp"

namespace html_router::routes {
namespace {

// Lower-cases the host and drops its port: "Example.com:8080" gives "example.com", "[::1]:3000"
// gives "[::1]". Without a colon rfind returns npos and the whole name stays.
std::string host_name(std::string_view authority) {
    std::string name(authority);
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (name.starts_with('[')) return name.substr(0, name.find(']') + 1);
    return name.substr(0, name.rfind(':'));
}

// The names a browser treats as secure over plain http: localhost and its subdomains, 127/8, ::1.
bool is_loopback(std::string_view name) {
    if (name == "localhost" || name.ends_with(".localhost") || name == "[::1]") return true;
    // Digits and dots only, so a DNS name such as "127.example.com" is not taken for 127/8.
    return name.starts_with("127.") && name.find_first_not_of("0123456789.") == std::string_view::npos;
}

}  // namespace

std::expected<InsecureHost, platform::http::Response> InsecureHost::from_request(platform::http::Request& request) {
    if (platform::http::forwarded_https(request)) return InsecureHost{};
    auto host = platform::http::public_host(request);
    if (!host || host->empty() || is_loopback(host_name(*host))) return InsecureHost{};
    return InsecureHost{std::move(host)};
}

common::utils::template_engine::Value sign_in_page_context(const InsecureHost& insecure) {
    using Value = common::utils::template_engine::Value;
    platform::jinja::Map context;
    if (insecure.host) {
        context.insert("insecure_host", Value(*insecure.host));
        // The same port on the machine itself, where the browser keeps the cookie.
        auto colon = insecure.host->rfind(':');
        bool has_port = colon != std::string::npos && insecure.host->find(']', colon) == std::string::npos;
        context.insert("localhost_address", Value("http://localhost" + (has_port ? insecure.host->substr(colon) : "")));
    }
    return Value(std::move(context));
}

}  // namespace html_router::routes
