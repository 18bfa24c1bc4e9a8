/*
 * Follows a member's text just closely enough to tell whether asking the JSON reader is
 * worthwhile. push treats a character by where it falls: in a string only quotes and backslashes
 * count, in brackets only nesting and quotes, and at the top push_top and push_number track the
 * shape of a single value. may_read combines these findings; a true answer is only leave to ask,
 * since the reader still decides.
 */
#include "json_stream_parser/member_scan.hpp"

namespace json_stream_parser {
namespace {

// What the JSON reader skips between tokens.
constexpr bool is_json_space(char32_t c) noexcept { return c == U' ' || c == U'\n' || c == U'\t' || c == U'\r'; }
constexpr bool is_digit(char32_t c) noexcept { return c >= U'0' && c <= U'9'; }

}  // namespace

void MemberScan::push(char32_t c) {
    if (dead_) return;
    if (in_string_) {
        if (escaped_) {
            escaped_ = false;
        } else if (c == U'\\') {
            escaped_ = true;
        } else if (c == U'"') {
            in_string_ = false;
            // Only a string outside brackets is itself the whole value.
            if (depth_ == 0) top_done_ = true;
        }
        return;
    }
    if (depth_ > 0) {
        if (c == U'"') {
            in_string_ = true;
        } else if (c == U'[' || c == U'{') {
            // Brackets are counted, not paired by kind, so `[}` also counts as closed and is left
            // to the reader. In `["]"]` the inner bracket is passed over as string text, and the
            // last one brings the depth back to 0.
            ++depth_;
        } else if (c == U']' || c == U'}') {
            if (--depth_ == 0) top_done_ = true;
        }
        return;
    }
    push_top(c);
}

void MemberScan::push_top(char32_t c) {
    if (is_json_space(c)) {
        if (started_) top_done_ = true;  // a scalar holds no white space
        return;
    }
    // Nothing but white space may follow a finished value, and a closing bracket here has no
    // partner. In "1 2" the space ends the value, so the 2 makes the text dead.
    if (top_done_ || c == U']' || c == U'}') {
        dead_ = true;
        return;
    }
    // A string or a bracket opens the top-level value; after a scalar's first character neither
    // can come. (A string may be the value after a tab, which the answer parser does not skip.)
    if (c == U'[' || c == U'{' || c == U'"') {
        if (started_) dead_ = true;
        if (c == U'"') {
            in_string_ = true;
        } else {
            depth_ = 1;
        }
        started_ = true;
        // Turns the number checks off: strings and bracketed values are judged by in_string_ and
        // depth_ instead.
        number_ = Number::Other;
        return;
    }
    started_ = true;
    push_number(c);
}

void MemberScan::push_number(char32_t c) {
    const bool digit = is_digit(c);
    // Used only where `digit` holds, so the narrowing loses nothing.
    const char ch = static_cast<char>(c);
    switch (number_) {
        case Number::None:
            if (c == U'-') {
                digits_.set_negative();
                number_ = Number::Minus;
            } else if (digit) {
                digits_.push_digit(ch);
                // Zero is kept apart because JSON allows no digit after a leading zero: "01"
                // becomes Other, and the reader refuses it.
                number_ = c == U'0' ? Number::Zero : Number::Integer;
            } else {
                // Words such as `true` come here too, so Other means only that the shape is no
                // longer followed, not that the text is bad.
                number_ = Number::Other;
            }
            return;
        case Number::Minus:
            if (digit) digits_.push_digit(ch);
            number_ = !digit ? Number::Other : c == U'0' ? Number::Zero : Number::Integer;
            return;
        case Number::Zero:
        case Number::Integer:
            if (digit && number_ == Number::Integer) {
                digits_.push_digit(ch);
            } else if (c == U'.') {
                digits_.mark_fraction();
                number_ = Number::Dot;
            } else if (c == U'e' || c == U'E') {
                number_ = Number::E;
            } else {
                number_ = Number::Other;
            }
            return;
        case Number::Dot:
        case Number::Fraction:
            if (digit) {
                digits_.push_digit(ch);
                number_ = Number::Fraction;
            } else if ((c == U'e' || c == U'E') && number_ == Number::Fraction) {
                number_ = Number::E;
            } else {
                number_ = Number::Other;
            }
            return;
        case Number::E:
            if (c == U'-' || c == U'+') {
                exponent_negative_ = c == U'-';
                number_ = Number::ExponentSign;
                return;
            }
            [[fallthrough]];
        case Number::ExponentSign:
        case Number::Exponent:
            if (!digit) {
                number_ = Number::Other;
                return;
            }
            // exponent_ holds the magnitude, and the sign is applied as it is handed on, after
            // each digit because the text may end at any of them. "1.5e-3" gives digits 15, scale
            // -1 and exponent -3, so 15e-4. Saturating keeps the multiplication by ten from
            // overflowing.
            exponent_ = NumberText::saturated(exponent_ * 10 + (c - U'0'));
            digits_.set_exponent(exponent_negative_ ? -exponent_ : exponent_);
            number_ = Number::Exponent;
            return;
        case Number::Other:
            return;
    }
}

bool MemberScan::may_read() const {
    // An open string or bracket, or a text of white space alone, cannot be a full value yet.
    if (dead_ || in_string_ || depth_ > 0 || !started_) return false;
    // "1e400" overflows and is held back here, while "1e-400" only underflows and goes to the
    // reader.
    switch (number_) {
        case Number::Zero:
        case Number::Integer:
        case Number::Fraction:
        case Number::Exponent:
            // The reader refuses a number that overflows a double (an integer that fits 64 bits
            // is read as an integer, and never overflows).
            return digits_.as_double().range != NumberText::Range::Overflow;
        case Number::Minus:
        case Number::Dot:
        case Number::E:
        case Number::ExponentSign:
            return false;  // a number cut short
        case Number::None:
        case Number::Other:
            return true;
    }
    return true;
}

}  // namespace json_stream_parser
