/*
 * Splits a URL into the parts a connection and a request need, and turns a redirect's location
 * into a new absolute URL. resolve_location returns a string without a fragment, the form
 * parse_endpoint accepts, so a redirect can be followed by calling one after the other.
 */
#include "client/endpoint.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <fmt/format.h>

namespace platform::http::client {

namespace urls = boost::urls;

namespace {

ClientError invalid(std::string_view url, std::string_view why) {
    return {fmt::format("invalid URL \"{}\": {}", url, why), ClientError::Kind::InvalidRequest};
}

}  // namespace

std::expected<Endpoint, ClientError> parse_endpoint(std::string_view url) {
    auto parsed = urls::parse_absolute_uri(url);
    if (!parsed) return std::unexpected(invalid(url, parsed.error().message()));
    const auto& u = *parsed;
    Endpoint e;
    auto scheme = u.scheme_id();
    if (scheme == urls::scheme::https) {
        e.tls = true;
    } else if (scheme != urls::scheme::http) {
        return std::unexpected(invalid(url, "only http and https are supported"));
    }
    if (!u.has_authority() || u.host_address().empty()) return std::unexpected(invalid(url, "no host"));
    if (u.has_userinfo()) return std::unexpected(invalid(url, "credentials in the URL are not supported"));
    e.host = u.host_address();
    std::string default_port = e.tls ? "443" : "80";
    e.port = u.has_port() && !u.port().empty() ? std::string(u.port()) : default_port;
    e.host_header = std::string(u.encoded_host_and_port());
    if (u.has_port() && (u.port().empty() || u.port() == default_port)) {
        e.host_header = std::string(u.encoded_host());
    }
    e.target = u.encoded_path().empty() ? "/" : std::string(u.encoded_path());
    if (u.has_query()) e.target += "?" + std::string(u.encoded_query());
    return e;
}

std::expected<std::string, ClientError> resolve_location(std::string_view base, std::string_view location) {
    auto base_url = urls::parse_absolute_uri(base);
    auto ref = urls::parse_uri_reference(location);
    if (!base_url || !ref) return std::unexpected(invalid(location, "unusable redirect location"));
    urls::url out;
    auto done = urls::resolve(*base_url, *ref, out);
    if (!done) return std::unexpected(invalid(location, done.error().message()));
    out.remove_fragment();
    return std::string(out.buffer());
}

}  // namespace platform::http::client
