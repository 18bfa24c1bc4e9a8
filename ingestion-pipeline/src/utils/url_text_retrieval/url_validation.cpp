/*
 * Decides whether an ingestion URL may be fetched and returns the host label that later names its
 * screenshot. A URL goes through the scheme, host, localhost and address checks in that order; the
 * first one that fails logs a warning and returns a validation error. The address check sees IP
 * literals only, since no host name is resolved here. The warnings carry a shortened form of the
 * URL without credentials, query or fragment.
 */
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <boost/asio/ip/address.hpp>

#include "host_label.hpp"
#include "ingestion_pipeline/utils/url_text_retrieval.hpp"
#include "ingestion_pipeline/utils/url_text_retrieval/address_policy.hpp"
#include "platform/log/log.hpp"

namespace ingestion_pipeline::utils::url_text_retrieval {
namespace {

namespace log = platform::log;

// Shared by the localhost and the restricted-range refusals, so the returned error does not tell
// which check refused; the log does.
constexpr std::string_view kHostNotAllowed = "Ingestion URL host is not allowed";

std::optional<ip::address> literal_address(const platform::text::Host& host) {
    using platform::text::HostKind;
    if (host.kind() == HostKind::ipv4) return ip::address_v4(host.ipv4_address());
    if (host.kind() == HostKind::ipv6) {
        // Each 16-bit piece is split high byte first, the network order that address_v6 takes:
        // piece 0x2001 becomes the bytes 0x20 and 0x01.
        ip::address_v6::bytes_type bytes;
        for (int i = 0; i < 8; ++i) {
            bytes[2 * i] = static_cast<unsigned char>(host.ipv6_pieces()[i] >> 8);
            bytes[2 * i + 1] = static_cast<unsigned char>(host.ipv6_pieces()[i] & 0xFF);
        }
        return ip::address_v6(bytes);
    }
    return std::nullopt;
}

}  // namespace

std::string host_label(std::string_view host) {
    std::string label;
    std::int32_t i = 0;
    const auto length = static_cast<std::int32_t>(host.size());
    while (i < length) {
        std::int32_t start = i;
        UChar32 c;
        // U8_NEXT moves i past one code point and sets c negative on ill-formed UTF-8, which then
        // becomes "_". A kept code point is copied with all its bytes, so "a-1.é" gives "a_1_é".
        U8_NEXT(host.data(), i, length, c);
        bool keep = c >= 0 && (u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || u_charType(c) == U_DECIMAL_DIGIT_NUMBER ||
                               u_charType(c) == U_LETTER_NUMBER || u_charType(c) == U_OTHER_NUMBER);
        if (keep) label.append(host.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
        else label.push_back('_');
    }
    return label;
}

std::optional<ip::address> host_address(const platform::text::Url& url) {
    return url.host() ? literal_address(*url.host()) : std::nullopt;
}

Result<std::string> validate_ingestion_url(const platform::text::Url& url) {
    const std::string shown = loggable_url(url.href());
    if (url.scheme() != "http" && url.scheme() != "https") {
        log::warn(kTarget, "Rejected ingestion URL due to unsupported scheme", {{"url", shown}, {"scheme", url.scheme()}});
        return std::unexpected(AppError::validation("Unsupported URL scheme for ingestion"));
    }
    if (!url.host() || url.host()->kind() == platform::text::HostKind::empty) {
        log::warn(kTarget, "Rejected ingestion URL missing host", {{"url", shown}});
        return std::unexpected(AppError::validation("URL is missing a host component"));
    }
    const std::string& host = url.host()->serialized();
    if (is_localhost_name(host)) {
        log::warn(kTarget, "Rejected ingestion URL to localhost", {{"url", shown}, {"host", host}});
        return std::unexpected(AppError::validation(std::string(kHostNotAllowed)));
    }
    if (auto address = host_address(url); address && is_restricted_address(*address)) {
        log::warn(kTarget, "Rejected ingestion URL pointing to restricted network range",
                  {{"url", shown}, {"host", host}, {"ip", address->to_string()}});
        return std::unexpected(AppError::validation(std::string(kHostNotAllowed)));
    }
    return host_label(host);
}

std::string loggable_url(std::string_view text) {
    auto url = platform::text::Url::parse(text);
    if (!url) {
        // Not a URL: keep what stands before any query or fragment, without credentials.
        std::string kept(text.substr(0, text.find_first_of("?#")));
        auto scheme_end = kept.find("//");
        std::size_t authority = scheme_end == std::string::npos ? 0 : scheme_end + 2;
        // The last "@" before the path ends the credentials: in "//user:pw@host/a@b" the authority
        // starts at 2 and that "@" is at 9, so eight characters go and "//host/a@b" is left. With
        // no slash after the authority, the search runs from the end of the text.
        auto path_start = kept.find('/', authority);
        auto at = kept.rfind('@', path_start);
        if (at != std::string::npos && at >= authority) kept.erase(authority, at + 1 - authority);
        return kept;
    }
    // Rebuilt from chosen parts, so user name, password, query and fragment drop out without being
    // searched for.
    std::string out = url->scheme() + ":";
    if (url->host()) {
        out += "//" + url->host()->serialized();
        if (url->port()) out += ":" + std::to_string(*url->port());
    }
    out += url->path();
    return out;
}

}  // namespace ingestion_pipeline::utils::url_text_retrieval
