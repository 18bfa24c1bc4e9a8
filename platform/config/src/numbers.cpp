/*
 * Turns numbers into text and digits into numbers for the readers. Integer literals take two
 * steps: parse_magnitude reads bare digits into an unsigned 128-bit magnitude, then integer_data
 * applies the sign and picks the stored type. Input that is malformed or does not fit gives an
 * empty optional, not a wrapped or clamped number.
 */
#include "numbers.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

namespace platform::config {

std::string integer_text(std::int64_t n) { return std::to_string(n); }
std::string integer_text(std::uint64_t n) { return std::to_string(n); }

std::string integer_text(UInt128 n) {
    std::string out;
    // Digits come out lowest first; testing after the first pass makes 0 yield "0" rather than an
    // empty string.
    do {
        out += static_cast<char>('0' + static_cast<int>(n % 10));
        n /= 10;
    } while (n != 0);
    std::reverse(out.begin(), out.end());
    return out;
}

std::string integer_text(Int128 n) {
    if (n >= 0) return integer_text(static_cast<UInt128>(n));
    // Negating the most negative value overflows; go through the unsigned form.
    return "-" + integer_text(static_cast<UInt128>(0) - static_cast<UInt128>(n));
}

std::string float_text(double d) {
    if (std::isnan(d)) return "NaN";
    if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
    // Fixed notation needs 309 digits for the largest double and under 330 characters for the
    // tiniest, so 400 holds both.
    char buffer[400];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, d, std::chars_format::fixed);
    return std::string(buffer, ec == std::errc{} ? end : buffer);
}

std::optional<UInt128> parse_magnitude(std::string_view digits, int base) {
    if (digits.empty()) return std::nullopt;
    const UInt128 max = ~static_cast<UInt128>(0);
    UInt128 value = 0;
    for (char c : digits) {
        int digit = c >= '0' && c <= '9'   ? c - '0'
                    : c >= 'a' && c <= 'f' ? c - 'a' + 10
                    : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                           : 99;
        if (digit >= base) return std::nullopt;
        // Checked before multiplying, because unsigned arithmetic wraps silently: 32 hex digits f
        // pass, a 33rd is refused.
        if (value > (max - static_cast<UInt128>(digit)) / static_cast<UInt128>(base)) return std::nullopt;
        value = value * static_cast<UInt128>(base) + static_cast<UInt128>(digit);
    }
    return value;
}

std::optional<Value::Data> integer_data(bool negative, UInt128 magnitude, bool allow_128) {
    const UInt128 i64_limit = static_cast<UInt128>(1) << 63;
    const UInt128 i128_limit = static_cast<UInt128>(1) << 127;
    // A negative zero skips this branch and becomes unsigned 0.
    if (negative && magnitude != 0) {
        if (magnitude <= i64_limit) {
            return Value::Data(static_cast<std::int64_t>(static_cast<Int128>(0) - static_cast<Int128>(magnitude)));
        }
        if (allow_128 && magnitude <= i128_limit) {
            // 2^127 has no positive Int128, so the negation is done unsigned: 2^128 - 2^127 =
            // 2^127, which converts to the lowest Int128.
            return Value::Data(static_cast<Int128>(static_cast<UInt128>(0) - magnitude));
        }
        return std::nullopt;
    }
    if (magnitude <= std::numeric_limits<std::uint64_t>::max()) {
        return Value::Data(static_cast<std::uint64_t>(magnitude));
    }
    if (allow_128) return Value::Data(magnitude);
    return std::nullopt;
}

std::optional<double> parse_decimal_float(std::string_view text) {
    // from_chars alone would also accept a leading '-', "inf" or "nan".
    if (text.empty() || !(std::isdigit(static_cast<unsigned char>(text.front())) || text.front() == '.')) {
        return std::nullopt;
    }
    double value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace platform::config
