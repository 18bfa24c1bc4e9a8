#pragma once
// Follows a member's non-string value as it is collected, one character at a time, to tell
// cheaply when the JSON reader could take it: outside any string, with every bracket closed, and
// not a number too large for a double. A text that no later character can mend is marked dead,
// so the reader is never asked about it again. Without this, every "," or "}" made the reader
// read the whole text again: quadratic in a long value.

#include <cstddef>
#include <cstdint>

#include "json_stream_parser/number_text.hpp"

namespace json_stream_parser {

class MemberScan {
public:
    void clear() { *this = MemberScan(); }
    void push(char32_t c);
    // No later character can make the text one JSON document.
    void mark_dead() { dead_ = true; }
    bool dead() const { return dead_; }
    // Whether the reader may take the text as it stands; false says it surely does not.
    bool may_read() const;

private:
    enum class Number : std::uint8_t { None, Minus, Zero, Integer, Dot, Fraction, E, ExponentSign, Exponent, Other };

    void push_top(char32_t c);
    void push_number(char32_t c);

    std::size_t depth_ = 0;
    bool in_string_ = false;
    bool escaped_ = false;
    bool started_ = false;   // a character other than white space read at the top
    bool top_done_ = false;  // the top-level value has ended; only white space may follow
    bool dead_ = false;
    // A top-level scalar, followed as a JSON number while it is shaped like one.
    Number number_ = Number::None;
    NumberText digits_;
    bool exponent_negative_ = false;
    std::int64_t exponent_ = 0;
};

}  // namespace json_stream_parser
