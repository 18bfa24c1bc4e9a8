#pragma once
// The host parser and its parts: IPv4, IPv6, domains (IDNA) and opaque hosts.

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "platform/text/url.hpp"

namespace platform::text::detail {

// `input` is the host text as written (percent-encoded, possibly bracketed). Opaque parsing is
// for non-special schemes.
std::expected<Host, UrlError> parse_host(std::string_view input, bool is_opaque);

// UTS #46 ToASCII with the standard's flags; the fast path skips ICU for plain ASCII names.
std::expected<std::string, UrlError> domain_to_ascii(std::string_view domain);

// True when the last label (ignoring one trailing dot) is a number, so the host must be IPv4.
bool ends_in_a_number(std::string_view domain);
std::expected<std::uint32_t, UrlError> parse_ipv4(std::string_view input);
std::string serialize_ipv4(std::uint32_t address);

// `input` is the text between the brackets.
std::expected<std::array<std::uint16_t, 8>, UrlError> parse_ipv6(std::string_view input);
// Without brackets; the first longest run of two or more zero pieces becomes "::".
std::string serialize_ipv6(const std::array<std::uint16_t, 8>& pieces);

}  // namespace platform::text::detail
