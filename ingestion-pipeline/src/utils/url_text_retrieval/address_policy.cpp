/*
 * Sorts IP addresses into restricted ones and, by a stricter test, globally reachable ones. Both
 * look IPv4 up in range tables and compare IPv6 with prefixes. An IPv6 address that embeds an IPv4
 * address in a known way is judged by the embedded one, so wrapping a private address does not
 * change the verdict. A separate test recognises localhost by name, without resolving it.
 */
#include "ingestion_pipeline/utils/url_text_retrieval/address_policy.hpp"

#include <array>
#include <cstdint>

namespace ingestion_pipeline::utils::url_text_retrieval {
namespace {

struct V4Range {
    std::uint32_t base;
    int prefix;
};

constexpr std::uint32_t v4(int a, int b, int c, int d) {
    return (static_cast<std::uint32_t>(a) << 24) | (static_cast<std::uint32_t>(b) << 16) |
           (static_cast<std::uint32_t>(c) << 8) | static_cast<std::uint32_t>(d);
}

constexpr V4Range kRestrictedV4[] = {
    {v4(0, 0, 0, 0), 8},      {v4(10, 0, 0, 0), 8},     {v4(100, 64, 0, 0), 10}, {v4(127, 0, 0, 0), 8},
    {v4(169, 254, 0, 0), 16}, {v4(172, 16, 0, 0), 12},  {v4(192, 168, 0, 0), 16}, {v4(198, 18, 0, 0), 15},
    {v4(224, 0, 0, 0), 4},    {v4(240, 0, 0, 0), 4},
};

// These ranges fail only the global test; an address here is not reported as restricted.
constexpr V4Range kSpecialV4[] = {
    {v4(192, 0, 0, 0), 24},    // IETF protocol assignments
    {v4(192, 0, 2, 0), 24},    // documentation
    {v4(198, 51, 100, 0), 24},  // documentation
    {v4(203, 0, 113, 0), 24},   // documentation
    {v4(192, 88, 99, 0), 24},   // 6to4 relay anycast
};

bool in(std::uint32_t address, const V4Range& range) {
    std::uint32_t mask = range.prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - range.prefix);
    return (address & mask) == (range.base & mask);
}

template <std::size_t N>
bool in_any(std::uint32_t address, const V4Range (&ranges)[N]) {
    for (const auto& range : ranges)
        if (in(address, range)) return true;
    return false;
}

// The prefix's bytes beyond the list are zero.
bool has_prefix(const ip::address_v6::bytes_type& bytes, std::initializer_list<std::uint8_t> prefix, int bits) {
    // Takes eight bits per round and masks the last byte when fewer remain. For fe80::/10 the
    // second byte is compared under 0xC0, so fe80 to febf match.
    for (std::size_t i = 0; bits > 0; ++i, bits -= 8) {
        std::uint8_t want = i < prefix.size() ? *(prefix.begin() + i) : 0;
        std::uint8_t mask = bits >= 8 ? 0xFF : static_cast<std::uint8_t>(0xFF << (8 - bits));
        if ((bytes[i] & mask) != (want & mask)) return false;
    }
    return true;
}

// Reads four bytes in network order; the offset may be at most 12.
std::uint32_t v4_at(const ip::address_v6::bytes_type& bytes, int offset) {
    return (static_cast<std::uint32_t>(bytes[offset]) << 24) | (static_cast<std::uint32_t>(bytes[offset + 1]) << 16) |
           (static_cast<std::uint32_t>(bytes[offset + 2]) << 8) | bytes[offset + 3];
}

bool restricted_v6(const ip::address_v6& address) {
    // Decided by the IPv4 table alone, since none of the IPv6 prefixes below describe a mapped
    // address.
    if (address.is_v4_mapped()) return in_any(v4_at(address.to_bytes(), 12), kRestrictedV4);
    auto bytes = address.to_bytes();
    return address.is_loopback() || address.is_unspecified() || has_prefix(bytes, {0xfc}, 7) ||
           has_prefix(bytes, {0xfe, 0x80}, 10) || has_prefix(bytes, {0xff}, 8);
}

}  // namespace

bool is_restricted_address(const ip::address& address) {
    if (address.is_v4()) return in_any(address.to_v4().to_uint(), kRestrictedV4);
    return restricted_v6(address.to_v6());
}

// The restricted test runs first, so the rest only has to exclude special-purpose blocks. The
// recursive calls pass an IPv4 address and therefore go one level deep.
bool is_global_address(const ip::address& address) {
    if (is_restricted_address(address)) return false;
    if (address.is_v4()) return !in_any(address.to_v4().to_uint(), kSpecialV4);
    auto v6 = address.to_v6();
    auto bytes = v6.to_bytes();
    if (v6.is_v4_mapped()) return is_global_address(ip::address_v4(v4_at(bytes, 12)));
    // The blocks that carry an IPv4 address stand or fall with it.
    if (has_prefix(bytes, {0x00, 0x64, 0xff, 0x9b}, 96)) return is_global_address(ip::address_v4(v4_at(bytes, 12)));
    if (has_prefix(bytes, {0x00, 0x64, 0xff, 0x9b, 0x00, 0x01}, 48)) return false;  // local-use translation
    if (has_prefix(bytes, {0x20, 0x02}, 16)) return is_global_address(ip::address_v4(v4_at(bytes, 2)));
    if (has_prefix(bytes, {}, 96)) return false;  // IPv4-compatible
    return !(has_prefix(bytes, {0x20, 0x01, 0x0d, 0xb8}, 32) ||         // documentation
             has_prefix(bytes, {0x01, 0x00, 0, 0, 0, 0, 0, 0}, 64) ||  // discard
             has_prefix(bytes, {0x20, 0x01, 0x00}, 23) ||              // IETF protocol assignments
             has_prefix(bytes, {0xfe, 0xc0}, 10));                     // deprecated site-local
}

// Ignores ASCII case and one trailing dot, so "LOCALHOST." and "app.localhost" match. Only the
// first argument of equals is lowered; the second must already be lowercase.
bool is_localhost_name(std::string_view host) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    auto equals = [&](std::string_view a, std::string_view b) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (lower(a[i]) != b[i]) return false;
        return true;
    };
    if (!host.empty() && host.back() == '.') host.remove_suffix(1);
    if (equals(host, "localhost")) return true;
    // More than 10 characters means that a label stands before the suffix; ".localhost" alone does
    // not match.
    return host.size() > 10 && equals(host.substr(host.size() - 10), ".localhost");
}

}  // namespace ingestion_pipeline::utils::url_text_retrieval
