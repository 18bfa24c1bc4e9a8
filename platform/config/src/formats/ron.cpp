// RON (Rust Object Notation): structs "(key: value)" and "Name(key: value)", maps, lists, tuples
// (read as lists), strings (raw ones too), chars, numbers, booleans, Some(...) and None. A bare
// identifier is a unit value, as is "()".

#include <cmath>
#include <limits>

#include "formats/cursor.hpp"
#include "numbers.hpp"

namespace platform::config {

namespace {

using Result = std::expected<Value, std::string>;

bool is_identifier_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_identifier_part(char c) { return is_identifier_start(c) || (c >= '0' && c <= '9'); }
// A character that is no digit maps to 99, above each base in use, so one comparison settles both
// questions: '9' fails for base 8 and passes for base 10.
bool is_digit_of(char c, int base) {
    int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : 99;
    return digit < base;
}

// Recursive descent over one shared cursor, with `depth` counting the values around the current
// one. Most choices need only a few characters of look-ahead; where a name must be read first to
// know what follows, the cursor is put back with seek(). Blanks are skipped by the reader that
// holds the surrounding punctuation.
class RonReader {
public:
    explicit RonReader(std::string_view text) : in_(text, "RON") {}

    Result document() {
        if (auto ok = blank(); !ok) return std::unexpected(ok.error());
        // Inner attributes such as #![enable(implicit_some)] change nothing for a value tree.
        while (in_.peek() == '#') {
            if (!in_.consume("#![")) return in_.fail("expected an attribute '#![...]'");
            // The opening "#![" has already supplied one bracket, so the count starts at 1 and the
            // attribute ends when it returns to 0. Inner pairs, as in "#![a[b]]", raise it to 2
            // and bring it back.
            int depth = 1;
            while (depth > 0) {
                if (in_.at_end()) return in_.fail("unterminated attribute");
                char c = in_.peek();
                depth += c == '[' ? 1 : c == ']' ? -1 : 0;
                in_.advance();
            }
            // Blanks are skipped after each attribute so that the loop sees the next '#', or
            // value() its first character.
            if (auto ok = blank(); !ok) return std::unexpected(ok.error());
        }
        auto root = value(0);
        if (!root) return root;
        if (auto ok = blank(); !ok) return std::unexpected(ok.error());
        if (!in_.at_end()) return in_.fail("unexpected characters after the value");
        return root;
    }

private:
    std::expected<void, std::string> blank() { return in_.skip_blank(true); }

    std::unexpected<std::string> too_deep() {
        return in_.fail("nesting deeper than " + std::to_string(kMaxDepth) + " levels");
    }

    // Picks the reader from the first characters. The order matters for 'r', which can start a raw
    // string, a raw identifier or a plain name, so the string test has to come before the name
    // test.
    Result value(std::size_t depth) {
        char c = in_.peek();
        if (c == '[' || c == '{' || c == '(') {
            // The root is at depth 0, so containers at depths 0 to 127 are read and depth 128 is
            // refused before any recursion.
            if (depth >= kMaxDepth) return too_deep();
            if (c == '[') return list(depth);
            if (c == '{') return map(depth);
            return parenthesised(depth);
        }
        // After "r#" the third character decides: r#"text"# goes on with a quote and is a string,
        // r#type goes on with a letter and is an identifier.
        if (c == '"' || (c == 'r' && (in_.peek(1) == '"' || (in_.peek(1) == '#' && !is_identifier_start(in_.peek(2)))))) {
            auto text = string();
            if (!text) return std::unexpected(text.error());
            return Value{std::move(*text), {}};
        }
        if (c == '\'') return character();
        if (c == '+' || c == '-' || c == '.' || (c >= '0' && c <= '9')) return number();
        if (is_identifier_start(c) || (c == 'r' && in_.peek(1) == '#')) return named(depth);
        if (in_.at_end()) return in_.fail("unexpected end of input, expected a value");
        return in_.fail("unexpected character, expected a value");
    }

    // The "r#" prefix is dropped, so r#type and type give the same name.
    std::string_view identifier() {
        in_.consume("r#");
        std::size_t start = in_.offset();
        while (is_identifier_part(in_.peek())) in_.advance();
        return in_.slice(start);
    }

    // true, false, None, Some(v), inf, NaN, or a named struct, tuple struct or unit.
    Result named(std::size_t depth) {
        auto word = identifier();
        if (word == "true") return Value{true, {}};
        if (word == "false") return Value{false, {}};
        if (word == "None") return Value{};
        if (word == "inf") return Value{std::numeric_limits<double>::infinity(), {}};
        if (word == "NaN") return Value{std::numeric_limits<double>::quiet_NaN(), {}};
        // Remembered because the blanks after the name may turn out to belong to the caller.
        std::size_t after = in_.offset();
        if (auto ok = blank(); !ok) return std::unexpected(ok.error());
        if (word == "Some") {
            if (!in_.consume('(')) return in_.fail("expected '(' after Some");
            // value() checks the depth only for brackets, so the recursion through Some needs its
            // own check; a long chain of Some(Some(... would otherwise go unbounded.
            if (depth >= kMaxDepth) return too_deep();
            if (auto ok = blank(); !ok) return std::unexpected(ok.error());
            auto inner = value(depth + 1);
            if (!inner) return inner;
            if (auto ok = blank(); !ok) return std::unexpected(ok.error());
            // One trailing comma is allowed and its absence is no error, so the result is ignored.
            in_.consume(',');
            if (auto ok = blank(); !ok) return std::unexpected(ok.error());
            if (!in_.consume(')')) return in_.fail("expected ')' to close Some");
            // The inner value is returned without a wrapper: Some(5) and 5 give the same tree.
            return inner;
        }
        // The name is dropped here, so Point(x: 1) reads the same as (x: 1).
        if (in_.peek() == '(') {
            if (depth >= kMaxDepth) return too_deep();
            return parenthesised(depth);
        }
        // No parenthesis follows, so the cursor goes back to the end of the name and the skipped
        // blanks are left for the caller.
        in_.seek(after);
        return Value{};  // a unit struct or a unit enum variant
    }

    // "(...)": a struct when it starts with "name:", "()" a unit, anything else a tuple.
    Result parenthesised(std::size_t depth) {
        in_.advance();  // (
        if (auto ok = blank(); !ok) return std::unexpected(ok.error());
        // Tested before the look-ahead, so "()" becomes a null value and neither an empty table
        // nor an empty list.
        if (in_.consume(')')) return Value{};
        if (starts_field()) return fields(depth);
        return sequence(depth, ')');
    }

    // Looks ahead for a name followed by a single colon and restores the cursor whatever the
    // answer, so the chosen reader starts from the first item. "(a: 1)" is a struct, "(a, 1)" is
    // not.
    bool starts_field() {
        std::size_t start = in_.offset();
        bool field = false;
        if (is_identifier_start(in_.peek()) || (in_.peek() == 'r' && in_.peek(1) == '#')) {
            identifier();
            // A double colon is a path separator, not the end of a field name. A failed blank skip
            // also counts as no field; the reader chosen next meets the same spot and reports it.
            if (in_.skip_blank(true) && in_.peek() == ':' && in_.peek(1) != ':') field = true;
        }
        in_.seek(start);
        return field;
    }

    // Starts after the opening parenthesis. Once the first item has proved to be a field, each
    // further item must be one too, so "(a: 1, 2)" fails with "expected a field name".
    Result fields(std::size_t depth) {
        Table table;
        while (true) {
            if (auto ok = blank(); !ok) return std::unexpected(ok.error());
            if (in_.consume(')')) return Value{std::move(table), {}};
            if (!is_identifier_start(in_.peek()) && !(in_.peek() == 'r' && in_.peek(1) == '#')) {
                return in_.fail("expected a field name");
            }
            // Copied into a string of its own, since the table needs an owned key.
            std::string name(identifier());
            if (auto ok = blank(); !ok) return std::unexpected(ok.error());
            if (!in_.consume(':')) return in_.fail("expected ':' after a field name");
            if (auto ok = blank(); !ok) return std::unexpected(ok.error());
            auto item = value(depth + 1);
            if (!item) return item;
            set(table, std::move(name), std::move(*item));
            if (auto ok = blank(); !ok) return std::unexpected(ok.error());
            if (in_.consume(')')) return Value{std::move(table), {}};
            if (!in_.consume(',')) return in_.fail(in_.at_end() ? "unterminated struct" : "expected ',' or ')'");
        }
    }

    Result list(std::size_t depth) {
        in_.advance();  // [
        return sequence(depth, ']');
    }

    // Shared by lists and tuples, which differ only in the closing character; the caller has
    // already read the opening one. A trailing comma is accepted because the closing character is
    // tested again at the top of the loop, while "[,]" fails in value().
    Result sequence(std::size_t depth, char close) {
        List items;
        while (true) {
            if (auto ok = blank(); !ok) return std::unexpected(ok.error());
            if (in_.consume(close)) return Value{std::move(items), {}};
            auto item = value(depth + 1);
            if (!item) return item;
            items.push_back(std::move(*item));
            if (auto ok = blank(); !ok) return std::unexpected(ok.error());
            if (in_.consume(close)) return Value{std::move(items), {}};
            if (!in_.consume(',')) {
                return in_.fail(in_.at_end() ? "unterminated list"
                                             : close == ')' ? "expected ',' or ')'" : "expected ',' or ']'");
            }
        }
    }

    Result map(std::size_t depth) {
        in_.advance();  // {
        Table table;
        while (true) {
            if (auto ok = blank(); !ok) return std::unexpected(ok.error());
            if (in_.consume('}')) return Value{std::move(table), {}};
            // Saved so that a key of the wrong type is reported where it starts and not after it.
            std::size_t key_start = in_.offset();
            // Keys go through value() like any other item, so character literals and raw strings
            // serve as keys too. The depth is raised here as well, which bounds containers nested
            // in key position.
            auto key = value(depth + 1);
            if (!key) return key;
            // Points into `key`, which therefore has to live until the name is moved into the
            // table below.
            auto* name = key->get<std::string>();
            if (name == nullptr) return in_.fail_at(key_start, "map keys must be strings");
            if (auto ok = blank(); !ok) return std::unexpected(ok.error());
            if (!in_.consume(':')) return in_.fail("expected ':' after a map key");
            if (auto ok = blank(); !ok) return std::unexpected(ok.error());
            auto item = value(depth + 1);
            if (!item) return item;
            set(table, std::move(*name), std::move(*item));
            if (auto ok = blank(); !ok) return std::unexpected(ok.error());
            if (in_.consume('}')) return Value{std::move(table), {}};
            if (!in_.consume(',')) return in_.fail(in_.at_end() ? "unterminated map" : "expected ',' or '}'");
        }
    }

    std::expected<char32_t, std::string> hex_escape(std::size_t count) {
        std::size_t start = in_.offset();
        while (in_.offset() - start < count && is_digit_of(in_.peek(), 16)) in_.advance();
        auto digits = in_.slice(start);
        // Reading stops at the first character that is no hexadecimal digit, so a short run shows
        // up here as a wrong length. Past this check the digits are valid and at most four, which
        // is why the result below is dereferenced without a test.
        if (digits.size() != count) return in_.fail("expected hexadecimal digits in an escape");
        return static_cast<char32_t>(*parse_magnitude(digits, 16));
    }

    // After a backslash: one escape, appended to `out`.
    std::expected<void, std::string> escape(std::string& out) {
        // The caller has already read the backslash; going back one byte makes errors point at it.
        std::size_t start = in_.offset() - 1;
        char e = in_.peek();
        in_.advance();
        switch (e) {
            case '"': out += '"'; return {};
            case '\'': out += '\''; return {};
            case '\\': out += '\\'; return {};
            case '/': out += '/'; return {};
            case 'b': out += '\b'; return {};
            case 'f': out += '\f'; return {};
            case 'n': out += '\n'; return {};
            case 'r': out += '\r'; return {};
            case 't': out += '\t'; return {};
            case '0': out += '\0'; return {};
            case 'x': {
                auto code = hex_escape(2);
                if (!code) return std::unexpected(code.error());
                if (*code > 0x7F) return in_.fail_at(start, "\\x escape above 7F");
                text::utf8::append(out, *code);
                return {};
            }
            case 'u': {
                char32_t code = 0;
                if (in_.consume('{')) {
                    std::size_t digits_start = in_.offset();
                    while (is_digit_of(in_.peek(), 16)) in_.advance();
                    auto digits = in_.slice(digits_start);
                    if (digits.empty() || digits.size() > 6 || !in_.consume('}')) {
                        return in_.fail_at(start, "malformed \\u{...} escape");
                    }
                    code = static_cast<char32_t>(*parse_magnitude(digits, 16));
                } else {
                    auto four = hex_escape(4);
                    if (!four) return std::unexpected(four.error());
                    code = *four;
                }
                if (code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
                    return in_.fail_at(start, "escape is not a Unicode scalar value");
                }
                text::utf8::append(out, code);
                return {};
            }
            default: return in_.fail_at(start, "unknown escape sequence");
        }
    }

    std::expected<std::string, std::string> string() {
        std::size_t start = in_.offset();
        std::string out;
        if (in_.consume('r')) {
            std::size_t hashes = 0;
            while (in_.consume('#')) ++hashes;
            if (!in_.consume('"')) return in_.fail_at(start, "malformed raw string");
            // The string ends at a quote followed by as many hashes as it opened with. In r#"say
            // "hi""# the quotes around hi lack the hash and stay in the text.
            std::string close = "\"" + std::string(hashes, '#');
            while (!in_.consume(close)) {
                if (in_.at_end()) return in_.fail_at(start, "unterminated string");
                // Backslashes get no special treatment in a raw string.
                in_.take_code_point(out);
            }
            return out;
        }
        in_.advance();  // "
        while (!in_.consume('"')) {
            if (in_.at_end()) return in_.fail_at(start, "unterminated string");
            // The backslash and its escape are consumed together, so an escaped quote never
            // reaches the loop test that ends the string. Line breaks are taken as ordinary text.
            if (in_.consume('\\')) {
                if (auto ok = escape(out); !ok) return std::unexpected(ok.error());
            } else {
                in_.take_code_point(out);
            }
        }
        return out;
    }

    // The result is a string value holding the one character, not a type of its own.
    Result character() {
        std::size_t start = in_.offset();
        in_.advance();  // '
        std::string out;
        if (in_.consume('\\')) {
            if (auto ok = escape(out); !ok) return std::unexpected(ok.error());
        } else if (in_.at_end() || in_.peek() == '\'') {
            // A quote inside the literal has to be escaped, so a quote right after the opening one
            // means that it is empty.
            return in_.fail_at(start, "empty or unterminated character");
        } else {
            in_.take_code_point(out);
        }
        // The closing quote must follow at once, which refuses 'ab'.
        if (!in_.consume('\'')) return in_.fail_at(start, "a character literal holds one character");
        return Value{std::move(out), {}};
    }

    // Digits of `base` with "_" allowed after the first one; returns them without separators.
    std::string digits(int base) {
        std::string out;
        // A separator is accepted only once a digit has been read, so 1_000 gives "1000", while a
        // leading "_" gives an empty string.
        while (is_digit_of(in_.peek(), base) || (!out.empty() && in_.peek() == '_')) {
            if (in_.peek() != '_') out += in_.peek();
            in_.advance();
        }
        return out;
    }

    // Collects the digits into a text without separators, keeping the sign apart, then parses that
    // text as a float or as an integer.
    Result number() {
        std::size_t start = in_.offset();
        bool negative = in_.peek() == '-';
        if (in_.peek() == '+' || in_.peek() == '-') in_.advance();
        // Serves the signed forms; unsigned inf and NaN start with a letter and go through
        // named().
        if (in_.consume("inf")) {
            if (is_identifier_part(in_.peek())) return in_.fail_at(start, "malformed number");
            double inf = std::numeric_limits<double>::infinity();
            return Value{negative ? -inf : inf, {}};
        }
        if (in_.consume("NaN")) {
            if (is_identifier_part(in_.peek())) return in_.fail_at(start, "malformed number");
            return Value{std::numeric_limits<double>::quiet_NaN(), {}};
        }
        int base = 10;
        if (in_.peek() == '0' && (in_.peek(1) == 'x' || in_.peek(1) == 'o' || in_.peek(1) == 'b')) {
            // The prefix is skipped, so only the digits themselves are parsed in this base.
            base = in_.peek(1) == 'x' ? 16 : in_.peek(1) == 'o' ? 8 : 2;
            in_.advance(2);
        }
        std::string text = digits(base);
        bool is_float = false;
        // "1." and ".5" are floats. A point with a letter or underscore after it is left unread.
        if (base == 10 && in_.peek() == '.' && !is_identifier_start(in_.peek(1))) {
            in_.advance();
            is_float = true;
            text += '.';
            text += digits(10);
        }
        // Limited to base 10, because in base 16 an "e" is a digit and has already been taken.
        if (base == 10 && (in_.peek() == 'e' || in_.peek() == 'E')) {
            is_float = true;
            text += 'e';
            in_.advance();
            if (in_.peek() == '+' || in_.peek() == '-') text += in_.peek(), in_.advance();
            auto exponent = digits(10);
            if (exponent.empty()) return in_.fail_at(start, "malformed number");
            text += exponent;
        }
        // Catches a missing digit, as in "0x" or a lone point, and leftovers such as "12px". In
        // "0b12" the digits stop at the 2, which counts as a leftover and is refused.
        if (text.empty() || text == "." || is_identifier_part(in_.peek())) return in_.fail_at(start, "malformed number");
        if (is_float) {
            auto parsed = parse_decimal_float(text);
            if (!parsed) return in_.fail_at(start, "number out of range");
            return Value{negative ? -*parsed : *parsed, {}};
        }
        auto magnitude = parse_magnitude(text, base);
        // A magnitude that could not be parsed and one that does not fit with its sign end in the
        // same error. There is no fallback to a double here, unlike in the JSON5 reader.
        auto data = magnitude ? integer_data(negative, *magnitude, true) : std::nullopt;
        if (!data) return in_.fail_at(start, "integer does not fit in 128 bits");
        return Value{std::move(*data), {}};
    }

    Cursor in_;
};

}  // namespace

ParseResult parse_ron(std::string_view text) { return RonReader(text).document(); }

}  // namespace platform::config
