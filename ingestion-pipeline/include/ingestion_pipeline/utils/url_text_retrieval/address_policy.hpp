#pragma once
// Which network addresses a capture may reach. Two lists, one home: the ranges refused when a
// submitted address names an IP literal (checked on the text alone), and the wider set of
// non-global addresses the capture's proxy refuses after resolving a name.

#include <optional>
#include <string_view>

#include <boost/asio/ip/address.hpp>

namespace ingestion_pipeline::utils::url_text_retrieval {

namespace ip = boost::asio::ip;

// Loopback, unspecified and "this network", private, shared (carrier-grade NAT), link-local,
// benchmarking, multicast and reserved IPv4; loopback, unspecified, unique-local, link-local and
// multicast IPv6; an IPv4-mapped IPv6 address by its IPv4 address.
bool is_restricted_address(const ip::address& address);

// True only for globally routable unicast: nothing restricted, and none of the special-purpose
// blocks (IETF protocol assignments, documentation, discard, NAT64 and 6to4 prefixes by the IPv4
// address they embed, IPv4-compatible IPv6).
bool is_global_address(const ip::address& address);

// "localhost", "localhost." and any name under ".localhost", in any letter case.
bool is_localhost_name(std::string_view host);

}  // namespace ingestion_pipeline::utils::url_text_retrieval
