#include "json_stream_parser/number_text.hpp"

#include <charconv>
#include <limits>

namespace json_stream_parser {
namespace {

// Far beyond any double's exponent, and far from overflowing the sums made of it.
constexpr std::int64_t kExponentBound = std::int64_t{1} << 40;

}  // namespace

std::int64_t NumberText::saturated(std::int64_t v) {
    return v > kExponentBound ? kExponentBound : v < -kExponentBound ? -kExponentBound : v;
}

void NumberText::push_digit(char digit) {
    const bool zero = digit == '0';
    if (!in_fraction_) {
        if (digits_.empty() && zero) return;  // a leading zero
        if (digits_.size() < kMaxDigits) {
            digits_ += digit;
        } else {
            scale_ = saturated(scale_ + 1);
            cut_nonzero_ = cut_nonzero_ || !zero;
        }
        return;
    }
    if (digits_.empty() && zero) {
        scale_ = saturated(scale_ - 1);
        return;
    }
    if (digits_.size() < kMaxDigits) {
        digits_ += digit;
        scale_ = saturated(scale_ - 1);
    } else {
        cut_nonzero_ = cut_nonzero_ || !zero;
    }
}

std::optional<std::int64_t> NumberText::as_integer() const {
    if (digits_.size() > std::numeric_limits<std::int64_t>::digits10 + 1 || scale_ != 0) return std::nullopt;
    std::string text = negative_ ? "-" : "";
    text += digits_.empty() ? "0" : digits_;
    std::int64_t value = 0;
    const auto [stop, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || stop != text.data() + text.size()) return std::nullopt;
    return value;
}

NumberText::Reading NumberText::as_double() const {
    if (is_zero()) return {Range::Finite, negative_ ? -0.0 : 0.0};
    // A cut nonzero digit stands as one more digit 1: it rounds as the whole text does.
    std::string text = negative_ ? "-" : "";
    text += digits_;
    std::int64_t exponent = scale_ + exponent_;
    if (cut_nonzero_) {
        text += '1';
        --exponent;
    }
    text += 'e';
    text += std::to_string(exponent);
    double value = 0;
    const auto [stop, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error == std::errc{} && stop == text.data() + text.size()) return {Range::Finite, value};
    // Out of range: at least 1 in magnitude overflowed, below 1 underflowed.
    const auto magnitude = static_cast<std::int64_t>(digits_.size()) + scale_ + exponent_;
    return {magnitude > 0 ? Range::Overflow : Range::Underflow, 0.0};
}

}  // namespace json_stream_parser
