/*
 * Decides whether a host name must be an IPv4 address, and parses and prints such addresses. Parts
 * may be decimal, hexadecimal or octal, and there may be fewer than four, in which case the last
 * part fills the bytes that remain. The number test and the parser share one part reader, and both
 * ignore a single trailing dot.
 */
#include <algorithm>
#include <optional>

#include "url/ascii.hpp"
#include "url/host_parsing.hpp"

namespace platform::text::detail {
namespace {

// Larger than any valid part, so long digit runs cannot overflow.
constexpr std::uint64_t kSaturated = std::uint64_t{1} << 40;

// A decimal, "0x" hexadecimal or "0" octal number; "0x" alone is 0.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view part) {
    // An empty part is no number, which makes parse_ipv4 refuse "1..2".
    if (part.empty()) return std::nullopt;
    int radix = 10;
    if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
        part.remove_prefix(2);
        radix = 16;
    } else if (part.size() >= 2 && part[0] == '0') {
        part.remove_prefix(1);
        radix = 8;
    }
    std::uint64_t value = 0;
    for (char c : part) {
        bool digit = radix == 16 ? is_ascii_hex_digit(c) : radix == 10 ? is_ascii_digit(c) : c >= '0' && c <= '7';
        if (!digit) return std::nullopt;
        // The cap is applied after each digit, so the product stays far below 64 bits, and a
        // capped value still fails the range checks in parse_ipv4.
        value = std::min(value * radix + static_cast<std::uint64_t>(hex_value(c)), kSaturated);
    }
    return value;
}

std::string_view last_label(std::string_view domain) {
    if (!domain.empty() && domain.back() == '.') domain.remove_suffix(1);
    auto dot = domain.rfind('.');
    return dot == std::string_view::npos ? domain : domain.substr(dot + 1);
}

}  // namespace

bool ends_in_a_number(std::string_view domain) {
    std::string_view last = last_label(domain);
    if (last.empty()) return false;
    bool all_digits = true;
    for (char c : last) all_digits = all_digits && is_ascii_digit(c);
    // The digit test catches what the number reader refuses: "08" is bad octal, yet it must count
    // as numeric so that the host fails instead of passing as a domain.
    return all_digits || parse_ipv4_number(last).has_value();
}

std::expected<std::uint32_t, UrlError> parse_ipv4(std::string_view input) {
    if (!input.empty() && input.back() == '.') input.remove_suffix(1);
    // Bounds the loop below to four parts, the size of `numbers`.
    if (std::count(input.begin(), input.end(), '.') >= 4) return std::unexpected(UrlError::ipv4_too_many_parts);
    std::array<std::uint64_t, 4> numbers{};
    std::size_t count = 0;
    std::size_t start = 0;
    while (true) {
        auto dot = input.find('.', start);
        std::string_view part = input.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        auto number = parse_ipv4_number(part);
        if (!number) return std::unexpected(UrlError::ipv4_non_numeric_part);
        numbers[count++] = *number;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    for (std::size_t i = 0; i + 1 < count; ++i) {
        if (numbers[i] > 255) return std::unexpected(UrlError::ipv4_out_of_range_part);
    }
    std::uint64_t last = numbers[count - 1];
    // The last part may fill 5 - count bytes: with two parts it must be below 2^24, so "1.256"
    // becomes 1.0.1.0.
    if (last >= (std::uint64_t{1} << (8 * (5 - count)))) return std::unexpected(UrlError::ipv4_out_of_range_part);
    std::uint64_t address = last;
    for (std::size_t i = 0; i + 1 < count; ++i) address += numbers[i] << (8 * (3 - i));
    return static_cast<std::uint32_t>(address);
}

std::string serialize_ipv4(std::uint32_t address) {
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8) {
        out += std::to_string((address >> shift) & 0xFF);
        if (shift != 0) out += '.';
    }
    return out;
}

}  // namespace platform::text::detail
