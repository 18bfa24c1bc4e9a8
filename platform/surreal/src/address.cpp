/*
 * Turns an address into an Endpoint or a refusal without touching the network. The in-memory names
 * give a default Endpoint at once; text beginning like a WebSocket or HTTP scheme goes through a
 * full URL parse, which fills in host, port, TLS and RPC path. Whatever else has a well-formed
 * scheme is refused by name, and the rest as an invalid URL.
 */
#include "platform/surreal/address.hpp"

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>

namespace platform::surreal {

namespace {

// Storage engines that live inside a SurrealDB process; this client has only the in-memory one.
constexpr std::array<std::string_view, 5> kEnginesNotEnabled = {"rocksdb", "surrealkv", "tikv", "foundationdb",
                                                                 "surrealcs"};

bool valid_scheme(std::string_view s) {
    auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (s.empty() || !alpha(s[0])) return false;
    return std::all_of(s.begin(), s.end(), [&](char c) {
        return alpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    });
}

Error invalid_url(std::string_view address) { return Error::address(fmt::format("Invalid URL: {}", address)); }

Error by_scheme(std::string_view scheme) {
    if (std::find(kEnginesNotEnabled.begin(), kEnginesNotEnabled.end(), scheme) != kEnginesNotEnabled.end()) {
        return Error::address(fmt::format(
            "Cannot connect to the `{}` storage engine as it is not enabled in this build of SurrealDB", scheme));
    }
    return Error::address(fmt::format("Unsupported protocol or storage engine, `{}`", scheme));
}

// Trailing slashes go first, so an empty path or "/" gives "/rpc", "/db/" gives "/db/rpc", and
// "/db/rpc/" stays "/db/rpc".
std::string rpc_target(std::string_view path) {
    while (path.ends_with('/')) path.remove_suffix(1);
    if (path.ends_with("/rpc")) return std::string(path);
    return std::string(path) + "/rpc";
}

std::expected<Endpoint, Error> server_endpoint(std::string_view address) {
    auto url = boost::urls::parse_uri(address);
    if (!url) return std::unexpected(invalid_url(address));
    std::string scheme(url->scheme());
    Endpoint e;
    if (scheme == "ws" || scheme == "wss") {
        e.transport = Endpoint::Transport::WebSocket;
        e.tls = scheme == "wss";
    } else if (scheme == "http" || scheme == "https") {
        e.transport = Endpoint::Transport::Http;
        e.tls = scheme == "https";
    } else {
        return std::unexpected(by_scheme(scheme));
    }
    // A URI may parse with no authority at all, as "ws:abc" does, so the host needs its own check.
    if (url->encoded_host().empty()) return std::unexpected(invalid_url(address));
    e.host = url->host_address();
    e.host_header = url->encoded_host_and_port();
    e.port = e.tls ? 443 : 80;
    if (url->has_port()) {
        auto text = url->port();
        unsigned port = 0;
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
        if (ec != std::errc() || end != text.data() + text.size() || port == 0 || port > 65535)
            return std::unexpected(invalid_url(address));
        e.port = static_cast<std::uint16_t>(port);
    }
    e.target = rpc_target(url->encoded_path());
    return e;
}

}  // namespace

std::expected<Endpoint, Error> parse_address(std::string_view address) {
    if (address == "memory" || address == "mem://") return Endpoint{};
    if (address.starts_with("ws") || address.starts_with("http")) return server_endpoint(address);
    auto separator = address.find("://");
    if (separator == std::string_view::npos) return std::unexpected(invalid_url(address));
    auto scheme = address.substr(0, separator);
    if (!valid_scheme(scheme)) return std::unexpected(invalid_url(address));
    if (scheme == "mem") return Endpoint{};
    return std::unexpected(by_scheme(scheme));
}

}  // namespace platform::surreal
