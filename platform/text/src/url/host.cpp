/*
 * Builds the kinds of host and decides which one a piece of host text is. Brackets mean IPv6 under
 * any scheme; otherwise opaque parsing encodes the text as it is, while the domain route
 * percent-decodes, converts to ASCII and then looks for an IPv4 address. The numeric kinds keep
 * their value beside the serialized text.
 */
#include "url/host_parsing.hpp"
#include "url/percent_encoding.hpp"

namespace platform::text {

Host Host::domain(std::string ascii) { return Host(HostKind::domain, std::move(ascii)); }

Host Host::ipv4(std::uint32_t address) {
    Host host(HostKind::ipv4, detail::serialize_ipv4(address));
    host.ipv4_ = address;
    return host;
}

Host Host::ipv6(const std::array<std::uint16_t, 8>& pieces) {
    Host host(HostKind::ipv6, "[" + detail::serialize_ipv6(pieces) + "]");
    host.ipv6_ = pieces;
    return host;
}

Host Host::opaque(std::string encoded) { return Host(HostKind::opaque, std::move(encoded)); }

Host Host::empty() { return Host(HostKind::empty, {}); }

namespace detail {
namespace {

bool is_forbidden_host_code_point(char c) {
    // The explicit length is needed because the list starts with a NUL, which would end a plain C
    // string at once.
    constexpr std::string_view kForbidden{"\0\t\n\r #/:<>?@[\\]^|", 17};
    return kForbidden.find(c) != std::string_view::npos;
}

std::expected<Host, UrlError> parse_opaque_host(std::string_view input) {
    for (char c : input) {
        // '%' is not in the list, so escapes already in the text pass this check.
        if (is_forbidden_host_code_point(c)) return std::unexpected(UrlError::host_invalid_code_point);
    }
    if (input.empty()) return Host::empty();
    std::string encoded;
    append_percent_encoded(encoded, input, EncodeSet::c0_control);
    return Host::opaque(std::move(encoded));
}

}  // namespace

std::expected<Host, UrlError> parse_host(std::string_view input, bool is_opaque) {
    if (!input.empty() && input.front() == '[') {
        if (input.size() < 2 || input.back() != ']') return std::unexpected(UrlError::ipv6_unclosed);
        auto pieces = parse_ipv6(input.substr(1, input.size() - 2));
        if (!pieces) return std::unexpected(pieces.error());
        return Host::ipv6(*pieces);
    }
    if (is_opaque) return parse_opaque_host(input);
    auto ascii = domain_to_ascii(percent_decode(input));
    if (!ascii) return std::unexpected(ascii.error());
    if (ends_in_a_number(*ascii)) {
        auto address = parse_ipv4(*ascii);
        if (!address) return std::unexpected(address.error());
        return Host::ipv4(*address);
    }
    return Host::domain(std::move(*ascii));
}

}  // namespace detail
}  // namespace platform::text
