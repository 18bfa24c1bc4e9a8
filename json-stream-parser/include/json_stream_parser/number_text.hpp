#pragma once
// A decimal number written one character at a time, kept as at most kMaxDigits significant
// digits, a scale and whether a nonzero digit was cut after them. Reading it costs at most that
// many digits however long the text grows, and gives the double that the whole text reads as:
// beyond 800 significant digits only whether some later digit is nonzero can change the
// rounding, since no double and no midpoint between two doubles needs more.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace json_stream_parser {

class NumberText {
public:
    static constexpr std::size_t kMaxDigits = 800;

    void clear() { *this = NumberText(); }
    void set_negative() { negative_ = true; }
    // A digit of the integer part, or of the fraction once mark_fraction() has been called.
    void push_digit(char digit);
    void mark_fraction() { in_fraction_ = true; }
    // The decimal exponent written after the digits (the exponent part of a JSON number).
    void set_exponent(std::int64_t exponent) { exponent_ = saturated(exponent); }

    // Whether no digit but zeros has been read yet.
    bool is_zero() const { return digits_.empty() && !cut_nonzero_; }

    // The value as a 64-bit signed integer (integer digits only); none when out of range.
    std::optional<std::int64_t> as_integer() const;

    enum class Range : std::uint8_t { Finite, Overflow, Underflow };
    struct Reading {
        Range range;
        double value;  // when Finite
    };
    // The value as a double, from_chars' way: out of range when it overflows, or when a nonzero
    // value reads as zero (or as a denormal the library refuses).
    Reading as_double() const;

    // Exponents are kept within +-2^40: beyond any double, and far from overflowing a sum.
    static std::int64_t saturated(std::int64_t v);

private:
    std::string digits_;     // significant digits, at most kMaxDigits
    std::int64_t scale_ = 0;  // value = digits_ x 10^scale_ (plus the cut digits)
    std::int64_t exponent_ = 0;
    bool cut_nonzero_ = false;
    bool negative_ = false;
    bool in_fraction_ = false;
};

}  // namespace json_stream_parser
