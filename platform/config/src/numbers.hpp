#pragma once
// Number texts and integer literals shared by the readers.

#include <optional>
#include <string>
#include <string_view>

#include "platform/config/value.hpp"

namespace platform::config {

std::string integer_text(std::int64_t n);
std::string integer_text(std::uint64_t n);
std::string integer_text(Int128 n);
std::string integer_text(UInt128 n);
// Plain decimal notation, the shortest that reads back as the same number ("1", "0.1",
// "100000000000000000000"); "inf", "-inf" and "NaN" for the others.
std::string float_text(double d);

// The magnitude of digits in base 2, 8, 10 or 16 (no sign, prefix or separators), or nothing when
// it does not fit in 128 bits or a digit is not of the base.
std::optional<UInt128> parse_magnitude(std::string_view digits, int base);

// The integer with the given sign and magnitude: 64-bit when it fits (unsigned for a non-negative
// number), else 128-bit when `allow_128`; nothing when it fits neither.
std::optional<Value::Data> integer_data(bool negative, UInt128 magnitude, bool allow_128);

// A decimal floating-point literal without sign ("1.5", ".5", "5.", "1e3"), or nothing when it is
// malformed or out of range.
std::optional<double> parse_decimal_float(std::string_view text);

}  // namespace platform::config
