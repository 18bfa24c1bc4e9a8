// JSON5: JSON plus comments, trailing commas, unquoted keys, single-quoted strings, hexadecimal
// numbers, explicit plus signs, leading or trailing decimal points, Infinity and NaN.

#include <cmath>
#include <limits>

#include "formats/cursor.hpp"
#include "numbers.hpp"

namespace platform::config {

namespace {

using Result = std::expected<Value, std::string>;

// Bytes from 0x80 up count as letters, so the bytes of a multi-byte UTF-8 character stay in one
// word. The cast matters where char is signed, since such bytes would compare as negative.
bool is_identifier_start(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$' ||
           static_cast<unsigned char>(c) >= 0x80;
}
bool is_identifier_part(char c) { return is_identifier_start(c) || (c >= '0' && c <= '9'); }
bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Recursive descent over one shared cursor. Each reader starts on the first character of its item
// and, on success, stops just after the last one; skipping blanks and comments between items is
// the job of document(), object() and array(). Errors travel up as the unexpected side of the
// result, and the first one ends the parse.
class Json5Reader {
public:
    explicit Json5Reader(std::string_view text) : in_(text, "JSON5") {}

    // Exactly one value is allowed, with blanks on either side. A text with nothing but blanks
    // gets as far as value() and fails there for want of a value.
    Result document() {
        if (auto blank = in_.skip_blank(false); !blank) return std::unexpected(blank.error());
        auto root = value(0);
        if (!root) return root;
        if (auto blank = in_.skip_blank(false); !blank) return std::unexpected(blank.error());
        if (!in_.at_end()) return in_.fail("unexpected characters after the value");
        return root;
    }

private:
    // The first character alone decides which reader runs. `depth` is the number of containers
    // around this value, 0 for the root.
    Result value(std::size_t depth) {
        char c = in_.peek();
        if (c == '{' || c == '[') {
            // The check comes before the recursion, so containers at depths 0 to 127 are read and
            // the one at depth 128 is refused, the same limit as in the JSON reader.
            if (depth >= kMaxDepth) return in_.fail("nesting deeper than " + std::to_string(kMaxDepth) + " levels");
            return c == '{' ? object(depth) : array(depth);
        }
        if (c == '"' || c == '\'') {
            auto text = string();
            if (!text) return std::unexpected(text.error());
            return Value{std::move(*text), {}};
        }
        if (c == '+' || c == '-' || c == '.' || (c >= '0' && c <= '9')) return number();
        if (is_identifier_start(c)) {
            // The whole word is read before it is compared, so "nullable" is refused and not taken
            // as null with text left over.
            std::size_t start = in_.offset();
            while (is_identifier_part(in_.peek())) in_.advance();
            auto word = in_.slice(start);
            if (word == "null") return Value{};
            if (word == "true") return Value{true, {}};
            if (word == "false") return Value{false, {}};
            if (word == "Infinity") return Value{std::numeric_limits<double>::infinity(), {}};
            if (word == "NaN") return Value{std::numeric_limits<double>::quiet_NaN(), {}};
            return in_.fail_at(start, "unexpected word where a value was expected");
        }
        if (in_.at_end()) return in_.fail("unexpected end of input, expected a value");
        return in_.fail("unexpected character, expected a value");
    }

    // Expects the cursor on the opening brace. The closing brace is looked for both before a key
    // and after a value: the first test accepts an empty object and a trailing comma, the second
    // an object without one. A lone comma, as in "{,}", fails in key().
    Result object(std::size_t depth) {
        in_.advance();  // {
        Table table;
        while (true) {
            if (auto blank = in_.skip_blank(false); !blank) return std::unexpected(blank.error());
            if (in_.consume('}')) return Value{std::move(table), {}};
            auto name = key();
            if (!name) return std::unexpected(name.error());
            if (auto blank = in_.skip_blank(false); !blank) return std::unexpected(blank.error());
            if (!in_.consume(':')) return in_.fail("expected ':' after a key");
            if (auto blank = in_.skip_blank(false); !blank) return std::unexpected(blank.error());
            auto item = value(depth + 1);
            if (!item) return item;
            set(table, std::move(*name), std::move(*item));
            if (auto blank = in_.skip_blank(false); !blank) return std::unexpected(blank.error());
            if (in_.consume('}')) return Value{std::move(table), {}};
            if (!in_.consume(',')) return in_.fail(in_.at_end() ? "unterminated object" : "expected ',' or '}'");
        }
    }

    // Works like object() without the keys: "[]" and "[1,]" are accepted, while "[1,,2]" fails
    // because value() meets a comma where an item should start.
    Result array(std::size_t depth) {
        in_.advance();  // [
        List list;
        while (true) {
            if (auto blank = in_.skip_blank(false); !blank) return std::unexpected(blank.error());
            if (in_.consume(']')) return Value{std::move(list), {}};
            auto item = value(depth + 1);
            if (!item) return item;
            list.push_back(std::move(*item));
            if (auto blank = in_.skip_blank(false); !blank) return std::unexpected(blank.error());
            if (in_.consume(']')) return Value{std::move(list), {}};
            if (!in_.consume(',')) return in_.fail(in_.at_end() ? "unterminated array" : "expected ',' or ']'");
        }
    }

    std::expected<std::string, std::string> key() {
        char c = in_.peek();
        if (c == '"' || c == '\'') return string();
        // A bare key may start with a backslash, since its first character can be written as an
        // escape. A digit cannot start one, so {1: 2} is refused.
        if (!is_identifier_start(c) && c != '\\') return in_.fail("expected a key");
        std::string name;
        while (is_identifier_part(in_.peek()) || in_.peek() == '\\') {
            if (in_.peek() == '\\') {
                in_.advance();
                if (!in_.consume('u')) return in_.fail("expected a \\u escape in a key");
                auto code = unicode_escape();
                if (!code) return std::unexpected(code.error());
                text::utf8::append(name, *code);
            } else {
                in_.take_code_point(name);
            }
        }
        return name;
    }

    // Reads exactly `count` digits and leaves further ones for the caller. Callers ask for 2 or 4,
    // so the result is at most 0xFFFF.
    std::expected<unsigned, std::string> hex_digits(int count) {
        unsigned value = 0;
        for (int i = 0; i < count; ++i) {
            char c = in_.peek();
            if (!is_hex(c)) return in_.fail("expected a hexadecimal digit in an escape");
            // is_hex has already passed, so anything above '9' is a letter, and setting bit 0x20
            // makes it lower case. "4F" gives 4 * 16 + 15 = 79.
            value = value * 16 + static_cast<unsigned>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
            in_.advance();
        }
        return value;
    }

    // After "\u": four hex digits, joined with a following low surrogate escape when needed.
    std::expected<char32_t, std::string> unicode_escape() {
        std::size_t start = in_.offset();
        auto high = hex_digits(4);
        if (!high) return std::unexpected(high.error());
        // A low surrogate may only come second, so one in first place is refused before the pair
        // is considered.
        if (*high >= 0xDC00 && *high <= 0xDFFF) return in_.fail_at(start, "lone surrogate in a \\u escape");
        // Outside the high surrogate range the four digits are the code point itself.
        if (*high < 0xD800 || *high > 0xDBFF) return static_cast<char32_t>(*high);
        if (!in_.consume("\\u")) return in_.fail_at(start, "lone surrogate in a \\u escape");
        auto low = hex_digits(4);
        if (!low) return std::unexpected(low.error());
        if (*low < 0xDC00 || *low > 0xDFFF) return in_.fail_at(start, "lone surrogate in a \\u escape");
        // Each half carries ten bits above its base. For D83D and DE00 that is 0x10000 + (0x3D <<
        // 10) + 0x200 = 0x1F600.
        return static_cast<char32_t>(0x10000 + ((*high - 0xD800) << 10) + (*low - 0xDC00));
    }

    std::expected<std::string, std::string> string() {
        char quote = in_.peek();
        // Kept so that an unterminated string is reported at its opening quote and not at the end
        // of the text.
        std::size_t start = in_.offset();
        in_.advance();
        std::string out;
        while (true) {
            if (in_.at_end()) return in_.fail_at(start, "unterminated string");
            char c = in_.peek();
            // Only the kind of quote that opened the string closes it, so "it's" needs no escape.
            if (c == quote) {
                in_.advance();
                return out;
            }
            if (c == '\n' || c == '\r') return in_.fail("line break in a string (escape it)");
            if (c != '\\') {
                in_.take_code_point(out);
                continue;
            }
            in_.advance();
            char e = in_.peek();
            switch (e) {
                case 'b': out += '\b'; in_.advance(); break;
                case 'f': out += '\f'; in_.advance(); break;
                case 'n': out += '\n'; in_.advance(); break;
                case 'r': out += '\r'; in_.advance(); break;
                case 't': out += '\t'; in_.advance(); break;
                case 'v': out += '\v'; in_.advance(); break;
                case '0':
                    in_.advance();
                    // A digit after \0 would look like an octal escape, so "\01" is an error and
                    // not a NUL followed by 1.
                    if (in_.peek() >= '0' && in_.peek() <= '9') return in_.fail("digit after \\0 in a string");
                    out += '\0';
                    break;
                case 'x': {
                    in_.advance();
                    auto code = hex_digits(2);
                    if (!code) return std::unexpected(code.error());
                    // The two digits are a code point, not a raw byte: \xE9 is appended as the two
                    // UTF-8 bytes of U+00E9.
                    text::utf8::append(out, *code);
                    break;
                }
                case 'u': {
                    in_.advance();
                    auto code = unicode_escape();
                    if (!code) return std::unexpected(code.error());
                    text::utf8::append(out, *code);
                    break;
                }
                case '\r':  // a line continuation adds nothing
                    in_.advance();
                    // CR LF is one line break; a line feed left behind would be refused as
                    // unescaped on the next round.
                    in_.consume('\n');
                    break;
                case '\n': in_.advance(); break;
                default:
                    // Reached when the text ends right after a backslash.
                    if (in_.at_end()) return in_.fail_at(start, "unterminated string");
                    if (e >= '1' && e <= '9') return in_.fail("digit escape in a string");
                    // U+2028 and U+2029 continue the line too; anything else stands for itself.
                    if (auto cp = in_.peek_code_point(); cp == 0x2028 || cp == 0x2029) {
                        // The separator has to be read past, but its bytes must not reach the
                        // result, so they go into a throwaway string.
                        std::string ignored;
                        in_.take_code_point(ignored);
                    } else {
                        // This also covers escaped quotes, backslashes and slashes.
                        in_.take_code_point(out);
                    }
            }
        }
    }

    // The sign is read first and kept apart; the digits are parsed as a magnitude and negated at
    // the end.
    Result number() {
        std::size_t start = in_.offset();
        bool negative = in_.peek() == '-';
        if (in_.peek() == '+' || in_.peek() == '-') in_.advance();
        // Only a signed word arrives here, such as -Infinity; value() handles the unsigned ones. A
        // sign on NaN is accepted and has no effect.
        if (is_identifier_start(in_.peek())) {
            std::size_t word_start = in_.offset();
            while (is_identifier_part(in_.peek())) in_.advance();
            auto word = in_.slice(word_start);
            double inf = std::numeric_limits<double>::infinity();
            if (word == "Infinity") return Value{negative ? -inf : inf, {}};
            if (word == "NaN") return Value{std::numeric_limits<double>::quiet_NaN(), {}};
            return in_.fail_at(start, "malformed number");
        }
        if (in_.peek() == '0' && (in_.peek(1) == 'x' || in_.peek(1) == 'X')) {
            in_.advance(2);
            std::size_t digits_start = in_.offset();
            while (is_hex(in_.peek())) in_.advance();
            auto digits = in_.slice(digits_start);
            // Refuses a bare "0x" as well as digits that run into other letters, as in "0x1G".
            if (digits.empty() || is_identifier_part(in_.peek())) return in_.fail_at(start, "malformed number");
            return integer(start, negative, digits, 16);
        }
        // Taken after the sign, so the slice handed to the parsers holds digits, point and
        // exponent only.
        std::size_t body_start = in_.offset();
        std::size_t int_digits = 0;
        while (in_.peek() >= '0' && in_.peek() <= '9') in_.advance(), ++int_digits;
        bool is_float = false;
        std::size_t fraction_digits = 0;
        if (in_.consume('.')) {
            is_float = true;
            while (in_.peek() >= '0' && in_.peek() <= '9') in_.advance(), ++fraction_digits;
        }
        // Digits on one side of the point are enough: "5." and ".5" pass, a lone "." does not.
        if (int_digits + fraction_digits == 0) return in_.fail_at(start, "malformed number");
        if (in_.peek() == 'e' || in_.peek() == 'E') {
            // An exponent makes the number a double even when its value is whole, so 1e3 is not
            // stored as an integer.
            is_float = true;
            in_.advance();
            if (in_.peek() == '+' || in_.peek() == '-') in_.advance();
            std::size_t exponent_digits = 0;
            while (in_.peek() >= '0' && in_.peek() <= '9') in_.advance(), ++exponent_digits;
            if (exponent_digits == 0) return in_.fail_at(start, "malformed number");
        }
        // Without this check "12px" would be read as 12 and fail later with a less fitting
        // message.
        if (is_identifier_part(in_.peek())) return in_.fail_at(start, "malformed number");
        auto body = in_.slice(body_start);
        // "0" and "0.5" have a single integer digit and pass; "01" and "00.5" are refused. The
        // count test also means front() is never called on an empty slice.
        if (int_digits > 1 && body.front() == '0') return in_.fail_at(start, "leading zero in a number");
        if (!is_float) return integer(start, negative, body, 10);
        auto parsed = parse_decimal_float(body);
        if (!parsed) return in_.fail_at(start, "number out of range");
        return Value{negative ? -*parsed : *parsed, {}};
    }

    // JSON5 numbers are doubles; an integer that does not fit in 64 bits is read as one.
    Result integer(std::size_t start, bool negative, std::string_view digits, int base) {
        auto magnitude = parse_magnitude(digits, base);
        if (magnitude) {
            // An empty result means that the signed value does not fit, and control falls through
            // to the double.
            if (auto data = integer_data(negative, *magnitude, false)) return Value{std::move(*data), {}};
        }
        double approx = 0;
        if (base == 10) {
            auto parsed = parse_decimal_float(digits);
            if (!parsed) return in_.fail_at(start, "number out of range");
            approx = *parsed;
        } else {
            // Hexadecimal digits are summed up as a double. A 1 followed by sixteen zeros gives 16
            // to the 16th, which is 18446744073709551616, one more than 64 bits hold.
            for (char c : digits) approx = approx * base + (c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
            // A long enough run of digits overflows to infinity, which must not pass for a value
            // that was written as a finite number.
            if (std::isinf(approx)) return in_.fail_at(start, "number out of range");
        }
        return Value{negative ? -approx : approx, {}};
    }

    Cursor in_;
};

}  // namespace

ParseResult parse_json5(std::string_view text) { return Json5Reader(text).document(); }

}  // namespace platform::config
