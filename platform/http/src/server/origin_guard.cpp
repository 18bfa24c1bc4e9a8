#include "platform/http/server/origin_guard.hpp"

#include "platform/http/server/forwarded.hpp"

#include <boost/url/parse.hpp>

#include <algorithm>
#include <cctype>

namespace platform::http {
namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

std::string_view default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return "80";
    if (scheme == "https" || scheme == "wss") return "443";
    return "";
}

// "host" or "host:port" of an origin or referer, the port left out when it is the scheme's
// default; none when the value is no absolute URL with a host ("null" among them).
std::optional<std::pair<std::string, std::string>> authority_of(std::string_view value) {
    auto url = boost::urls::parse_absolute_uri(value);
    if (!url || !url->has_authority() || url->encoded_host().empty()) return std::nullopt;
    std::string scheme = lower(url->scheme());
    std::string host = lower(url->encoded_host());
    std::string port(url->port());
    if (port == default_port(scheme)) port.clear();
    return std::pair{host, port.empty() ? std::string(default_port(scheme)) : port};
}

bool same_host(std::string_view host_header, const std::pair<std::string, std::string>& origin) {
    std::string host = lower(host_header);
    std::string port;
    // An IPv6 literal keeps its colons inside the brackets.
    auto colon = host.rfind(':');
    if (colon != std::string::npos && host.find(']', colon) == std::string::npos) {
        port = host.substr(colon + 1);
        host.resize(colon);
    }
    if (host != origin.first) return false;
    // A Host without a port stands for the default port of whichever scheme the client used.
    if (port.empty()) return origin.second == "80" || origin.second == "443";
    return port == origin.second;
}

}  // namespace

Middleware same_origin_only() {
    return [](Request& request, const Endpoint& next) -> asio::awaitable<Response> {
        auto method = request.method();
        if (method != beast_http::verb::get && method != beast_http::verb::head) {
            auto claimed = request.header(beast_http::field::origin);
            if (!claimed) claimed = request.header(beast_http::field::referer);
            if (claimed) {
                auto origin = authority_of(*claimed);
                auto host = public_host(request);
                if (!origin || !host || !same_host(*host, *origin))
                    co_return Response::text(beast_http::status::forbidden, "Cross-origin request refused");
            }
        }
        co_return co_await next(request);
    };
}

}  // namespace platform::http
