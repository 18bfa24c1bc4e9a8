/*
 * Maps URL parse errors to short English phrases for messages. The phrases are string literals, so
 * the returned views stay valid for the whole run of the program and need no freeing.
 */
#include "platform/text/url.hpp"

namespace platform::text {

std::string_view describe(UrlError error) {
    // With no default label, compilers that check enum switches can warn when a new UrlError value
    // gets no phrase.
    switch (error) {
        case UrlError::missing_scheme: return "the address has no scheme";
        // Also covers credentials with no host after them, as in "//user@/".
        case UrlError::host_missing: return "the address needs a host and has none";
        case UrlError::host_invalid_code_point: return "the host contains a character that hosts may not hold";
        case UrlError::domain_invalid_code_point: return "the domain contains a character that domains may not hold";
        case UrlError::domain_to_ascii: return "the domain is not a valid internationalised domain name";
        case UrlError::ipv4_too_many_parts: return "the IPv4 address has more than four parts";
        case UrlError::ipv4_non_numeric_part: return "the IPv4 address has a part that is not a number";
        case UrlError::ipv4_out_of_range_part: return "the IPv4 address has a part out of range";
        case UrlError::ipv6_unclosed: return "the IPv6 address lacks its closing bracket";
        case UrlError::ipv6_invalid_compression: return "the IPv6 address begins with a single colon";
        case UrlError::ipv6_too_many_pieces: return "the IPv6 address has more than eight pieces";
        case UrlError::ipv6_multiple_compression: return "the IPv6 address has more than one \"::\"";
        case UrlError::ipv6_invalid_code_point: return "the IPv6 address contains an invalid character";
        case UrlError::ipv6_too_few_pieces: return "the IPv6 address has fewer than eight pieces";
        case UrlError::ipv4_in_ipv6_too_many_pieces: return "the IPv6 address has too many pieces before its IPv4 part";
        case UrlError::ipv4_in_ipv6_invalid_code_point: return "the IPv4 part of the IPv6 address is malformed";
        case UrlError::ipv4_in_ipv6_out_of_range_part: return "the IPv4 part of the IPv6 address has a part above 255";
        case UrlError::ipv4_in_ipv6_too_few_parts: return "the IPv4 part of the IPv6 address has fewer than four parts";
        case UrlError::port_out_of_range: return "the port is above 65535";
        case UrlError::port_invalid: return "the port is not a number";
    }
    // Reached for a value outside the cases above, such as one cast from an integer.
    return "the address is not a valid URL";
}

}  // namespace platform::text
