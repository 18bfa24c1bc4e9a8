/*
 * Parses and prints IPv6 addresses as eight 16-bit pieces. The reader fills the pieces from the
 * left, notes where a "::" stood, and at the end moves the pieces that followed it to the right
 * edge, leaving zeros between. A dotted IPv4 ending has its own loop. Printing first looks for the
 * zero run to shorten, then writes the pieces in order.
 */
#include <optional>

#include <fmt/format.h>

#include "url/ascii.hpp"
#include "url/host_parsing.hpp"

namespace platform::text::detail {
namespace {

// read() works once per object, because the position and the pieces are not reset.
class Ipv6Reader {
public:
    explicit Ipv6Reader(std::string_view input) : input_(input) {}

    std::expected<std::array<std::uint16_t, 8>, UrlError> read() {
        if (c() == ':') {
            if (next() != ':') return std::unexpected(UrlError::ipv6_invalid_compression);
            pointer_ += 2;
            // The compressed run takes one piece of its own, so "::" stands for at least one zero,
            // and `compress_` is the index just after it.
            compress_ = ++piece_index_;
        }
        while (c() != kEof) {
            if (piece_index_ == 8) return std::unexpected(UrlError::ipv6_too_many_pieces);
            if (c() == ':') {
                if (compress_) return std::unexpected(UrlError::ipv6_multiple_compression);
                ++pointer_;
                compress_ = ++piece_index_;
                continue;
            }
            int value = 0;
            int length = 0;
            while (length < 4 && is_ascii_hex_digit(c())) {
                value = value * 0x10 + hex_value(c());
                ++pointer_;
                ++length;
            }
            if (c() == '.') {
                if (length == 0) return std::unexpected(UrlError::ipv4_in_ipv6_invalid_code_point);
                pointer_ -= length;
                return read_ipv4_tail();
            }
            if (c() == ':') {
                ++pointer_;
                // A single colon must be followed by something, so "1:" fails, while in "1::" the
                // second colon is left for the next round.
                if (c() == kEof) return std::unexpected(UrlError::ipv6_invalid_code_point);
            } else if (c() != kEof) {
                return std::unexpected(UrlError::ipv6_invalid_code_point);
            }
            address_[piece_index_++] = static_cast<std::uint16_t>(value);
        }
        return finish();
    }

private:
    static constexpr int kEof = -1;

    // The cast keeps byte 0xFF from looking like kEof. Reads past the end give kEof, so looking
    // ahead needs no bounds check.
    int at(std::size_t i) const { return i < input_.size() ? static_cast<unsigned char>(input_[i]) : kEof; }
    int c() const { return at(pointer_); }
    int next() const { return at(pointer_ + 1); }

    // An embedded dotted IPv4 address fills the last two pieces.
    std::expected<std::array<std::uint16_t, 8>, UrlError> read_ipv4_tail() {
        // Two free pieces are needed, so at most six may come before.
        if (piece_index_ > 6) return std::unexpected(UrlError::ipv4_in_ipv6_too_many_pieces);
        int numbers_seen = 0;
        while (c() != kEof) {
            if (numbers_seen > 0) {
                if (c() != '.' || numbers_seen >= 4) return std::unexpected(UrlError::ipv4_in_ipv6_invalid_code_point);
                ++pointer_;
            }
            if (!is_ascii_digit(c())) return std::unexpected(UrlError::ipv4_in_ipv6_invalid_code_point);
            std::optional<int> part;
            while (is_ascii_digit(c())) {
                int digit = c() - '0';
                if (!part) {
                    part = digit;
                } else if (*part == 0) {
                    return std::unexpected(UrlError::ipv4_in_ipv6_invalid_code_point);
                } else {
                    part = *part * 10 + digit;
                }
                if (*part > 255) return std::unexpected(UrlError::ipv4_in_ipv6_out_of_range_part);
                ++pointer_;
            }
            // Each piece takes two numbers: 192 then 168 gives 0xC0 * 0x100 + 0xA8 = 0xC0A8.
            address_[piece_index_] = static_cast<std::uint16_t>(address_[piece_index_] * 0x100 + *part);
            ++numbers_seen;
            if (numbers_seen == 2 || numbers_seen == 4) ++piece_index_;
        }
        if (numbers_seen != 4) return std::unexpected(UrlError::ipv4_in_ipv6_too_few_parts);
        return finish();
    }

    std::expected<std::array<std::uint16_t, 8>, UrlError> finish() {
        if (compress_) {
            // For "1::2" the pieces are 1, 0, 2 with `compress_` at 2 and one swap, which moves
            // the 2 from index 2 to index 7.
            int swaps = piece_index_ - *compress_;
            for (int index = 7; index != 0 && swaps > 0; --index, --swaps) {
                std::swap(address_[index], address_[*compress_ + swaps - 1]);
            }
        } else if (piece_index_ != 8) {
            return std::unexpected(UrlError::ipv6_too_few_pieces);
        }
        return address_;
    }

    std::string_view input_;
    std::size_t pointer_ = 0;
    std::array<std::uint16_t, 8> address_{};
    int piece_index_ = 0;
    std::optional<int> compress_;
};

}  // namespace

std::expected<std::array<std::uint16_t, 8>, UrlError> parse_ipv6(std::string_view input) {
    return Ipv6Reader(input).read();
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& pieces) {
    int compress = -1;
    // Starting at 1 keeps a single zero piece from being shortened, and the strict comparison
    // below lets the first of equal runs win.
    int longest = 1;
    for (int start = 0; start < 8;) {
        int end = start;
        while (end < 8 && pieces[end] == 0) ++end;
        if (end - start > longest) {
            longest = end - start;
            compress = start;
        }
        start = end == start ? start + 1 : end;
    }
    std::string out;
    for (int index = 0; index < 8; ++index) {
        if (index == compress) {
            // The piece before has already written its colon, so one more makes "::"; at index 0
            // there is none before it.
            out += index == 0 ? "::" : ":";
            index += longest - 1;
            continue;
        }
        fmt::format_to(std::back_inserter(out), "{:x}", pieces[index]);
        if (index != 7) out += ':';
    }
    return out;
}

}  // namespace platform::text::detail
