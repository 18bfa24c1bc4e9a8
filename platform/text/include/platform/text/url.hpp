#pragma once
// URLs as the WHATWG URL Standard parses and serialises them: the same addresses browsers accept,
// in the same normalised form. Parsing never throws; a refusal says which rule the input broke.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace platform::text {

// Why an input is not a URL. The names follow the standard's validation errors that end parsing.
enum class UrlError {
    missing_scheme,              // no scheme, and no base to resolve a relative reference against
    host_missing,                // a special URL without a host, or credentials without one
    host_invalid_code_point,     // an opaque host with a forbidden code point
    domain_invalid_code_point,   // a domain with a forbidden code point
    domain_to_ascii,             // IDNA refused the domain (or it maps to nothing)
    ipv4_too_many_parts,
    ipv4_non_numeric_part,
    ipv4_out_of_range_part,
    ipv6_unclosed,
    ipv6_invalid_compression,
    ipv6_too_many_pieces,
    ipv6_multiple_compression,
    ipv6_invalid_code_point,
    ipv6_too_few_pieces,
    ipv4_in_ipv6_too_many_pieces,
    ipv4_in_ipv6_invalid_code_point,
    ipv4_in_ipv6_out_of_range_part,
    ipv4_in_ipv6_too_few_parts,
    port_out_of_range,
    port_invalid,
};

// A short English sentence saying what was wrong, for logs and messages.
std::string_view describe(UrlError error);

enum class HostKind { domain, ipv4, ipv6, opaque, empty };

// A parsed host. Domains are ASCII (IDNA applied, lower-cased); opaque hosts (non-special schemes)
// are percent-encoded text; the empty host is what "file:///" and "foo://" have.
class Host {
public:
    static Host domain(std::string ascii);
    static Host ipv4(std::uint32_t address);
    static Host ipv6(const std::array<std::uint16_t, 8>& pieces);
    static Host opaque(std::string encoded);
    static Host empty();

    HostKind kind() const { return kind_; }
    // The host as href shows it: dotted decimal for IPv4, compressed and bracketed for IPv6.
    const std::string& serialized() const { return serialized_; }
    // Meaningful for an IPv4 host only.
    std::uint32_t ipv4_address() const { return ipv4_; }
    // Meaningful for an IPv6 host only.
    const std::array<std::uint16_t, 8>& ipv6_pieces() const { return ipv6_; }

    bool operator==(const Host&) const = default;

private:
    Host(HostKind kind, std::string serialized) : kind_(kind), serialized_(std::move(serialized)) {}

    HostKind kind_;
    std::string serialized_;
    std::uint32_t ipv4_ = 0;
    std::array<std::uint16_t, 8> ipv6_{};
};

namespace detail {
class UrlParser;
}

class Url {
public:
    // The basic URL parser on UTF-8 input (ill-formed sequences count as U+FFFD). Without a base,
    // only absolute URLs parse.
    static std::expected<Url, UrlError> parse(std::string_view input);
    static std::expected<Url, UrlError> parse(std::string_view input, const Url& base);

    // Lower-case, without the ":".
    const std::string& scheme() const { return scheme_; }
    // http, https, ws, wss, ftp and file: the schemes with hosts required (but file) and default ports.
    bool is_special() const { return special_; }
    // Percent-encoded, empty when absent.
    const std::string& username() const { return username_; }
    const std::string& password() const { return password_; }
    // Absent for URLs without an authority ("mailto:x", "foo:/p").
    const std::optional<Host>& host() const { return host_; }
    // Absent when not given or equal to the scheme's default port.
    std::optional<std::uint16_t> port() const { return port_; }
    // An opaque path is the text after "scheme:" of URLs such as "mailto:x" or "javascript:…".
    bool has_opaque_path() const { return std::holds_alternative<std::string>(path_); }
    // The segments of a hierarchical path; empty for an opaque path.
    const std::vector<std::string>& path_segments() const;
    // The serialised path: the opaque path itself, or "/" before each segment.
    std::string path() const;
    // Without "?" / "#"; absent differs from empty ("http://h/?" has an empty query).
    const std::optional<std::string>& query() const { return query_; }
    const std::optional<std::string>& fragment() const { return fragment_; }

    // The serialised URL.
    std::string href() const;

    bool operator==(const Url&) const = default;

private:
    friend class detail::UrlParser;
    Url() = default;

    std::string scheme_;
    bool special_ = false;
    std::string username_;
    std::string password_;
    std::optional<Host> host_;
    std::optional<std::uint16_t> port_;
    std::variant<std::vector<std::string>, std::string> path_;
    std::optional<std::string> query_;
    std::optional<std::string> fragment_;
};

}  // namespace platform::text
