/*
 * Evaluates template operators on values: arithmetic, comparison, membership, negation, slicing
 * and the list of items a loop walks. The public functions look at the kinds of their operands and
 * pass the work to helpers for integers, floats, repetition and slice bounds. Bools count as the
 * integers 0 and 1 throughout. A failure comes back as a CallError inside the result, and an
 * undefined operand mostly fails with its own message, though equality, membership, `not` and
 * iteration accept one. Nothing is kept between calls, and the operands are never changed.
 */
#include "operators.hpp"

#include <fmt/format.h>

#include <cmath>

#include "platform/jinja/environment.hpp"
#include "text.hpp"

namespace platform::jinja {

namespace {

using K = Value::Kind;

CallError fail(std::string message) { return CallError{std::move(message)}; }

// Bools pass here because Python treats them as integers, so `true + true` goes through integer_op
// and gives 2. Call int_of only after this test has passed: it reads any kind but Bool as an Int.
bool is_integral(const Value& v) { return v.kind() == K::Int || v.kind() == K::Bool; }
std::int64_t int_of(const Value& v) { return v.kind() == K::Bool ? std::int64_t{v.as_bool()} : v.as_int(); }

std::string_view op_symbol(BinaryOp op) {
    switch (op) {
        case BinaryOp::Add: return "+";
        case BinaryOp::Sub: return "-";
        case BinaryOp::Mul: return "*";
        case BinaryOp::Div: return "/";
        case BinaryOp::FloorDiv: return "//";
        case BinaryOp::Mod: return "%";
        case BinaryOp::Pow: return "** or pow()";
        default: return "?";
    }
}

CallError unsupported(BinaryOp op, const Value& a, const Value& b) {
    return fail(fmt::format("unsupported operand type(s) for {}: '{}' and '{}'", op_symbol(op), a.type_name(), b.type_name()));
}

// A repeated text or list holds at most this many bytes or items, so one expression cannot take
// the machine's memory.
constexpr std::size_t kMaxRepeated = 1'000'000;

// Copies a text or list `times` times. A zero or negative count runs no loop and gives an empty
// result of the same sort, keeping the safe mark of a text and the tuple mark of a list. The
// caller must pass a text or a list, since anything but a text is read as a list.
CallResult<Value> repeat(const Value& seq, std::int64_t times) {
    const std::size_t size = seq.is_string() ? seq.as_string().size() : seq.as_list().size();
    if (size == 0) times = 0;  // empty however often: no need to count the copies
    // Dividing the limit avoids the overflow that `size * times` could have. With 3 bytes the
    // quotient is 333333, so that many copies (999999 bytes) pass and one more is refused. The
    // earlier zeroing of `times` for an empty operand also keeps this from dividing by zero.
    if (times > 0 && static_cast<std::uint64_t>(times) > kMaxRepeated / size) {
        return std::unexpected(fail(fmt::format("repeated {} too long, the limit is {} {}", seq.is_string() ? "text" : "list",
                                                kMaxRepeated, seq.is_string() ? "bytes" : "items")));
    }
    if (seq.is_string()) {
        std::string out;
        for (std::int64_t i = 0; i < times; ++i) out += seq.as_string();
        return seq.is_safe() ? Value::safe(std::move(out)) : Value(std::move(out));
    }
    List out;
    for (std::int64_t i = 0; i < times; ++i) out.insert(out.end(), seq.as_list().begin(), seq.as_list().end());
    return seq.is_tuple() ? Value::tuple(std::move(out)) : Value(std::move(out));
}

// x to the y by squaring, so a huge exponent of 0, 1 or -1 takes a few steps; an overflow falls
// back to floating point as the other integer operators do.
CallResult<Value> integer_power(std::int64_t x, std::int64_t y) {
    // A negative exponent has a fractional result in general, so it is computed in floating point:
    // `2 ** -1` gives 0.5.
    if (y < 0) return std::pow(static_cast<double>(x), static_cast<double>(y));
    std::int64_t result = 1;
    std::int64_t base = x;
    for (std::int64_t e = y;;) {
        // The lowest bit of `e` says whether this power of the base belongs in the result. For 3
        // to the 5: result 3, base 9; the next bit is 0, base 81; then result 243. An overflow
        // spoils `result` or `base`, which is why the fallback starts again from x and y.
        if ((e & 1) != 0 && __builtin_mul_overflow(result, base, &result)) break;
        e >>= 1;
        // Leaving before the next squaring matters: 2 to the 32 is finished here with base 2^32,
        // and squaring that once more would overflow and turn an exact integer into a float.
        if (e == 0) return result;
        if (__builtin_mul_overflow(base, base, &base)) break;
    }
    return std::pow(static_cast<double>(x), static_cast<double>(y));
}

// Integer arithmetic that stays exact while the result fits 64 bits; add, subtract and multiply
// redo the sum in doubles when it does not. Plain division gives a float even when it comes out
// even, so `4 / 2` is 2.0.
CallResult<Value> integer_op(BinaryOp op, std::int64_t x, std::int64_t y) {
    std::int64_t r = 0;
    switch (op) {
        case BinaryOp::Add:
            if (__builtin_add_overflow(x, y, &r)) return static_cast<double>(x) + static_cast<double>(y);
            return r;
        case BinaryOp::Sub:
            if (__builtin_sub_overflow(x, y, &r)) return static_cast<double>(x) - static_cast<double>(y);
            return r;
        case BinaryOp::Mul:
            if (__builtin_mul_overflow(x, y, &r)) return static_cast<double>(x) * static_cast<double>(y);
            return r;
        case BinaryOp::Div:
            if (y == 0) return std::unexpected(fail("division by zero"));
            return static_cast<double>(x) / static_cast<double>(y);
        case BinaryOp::FloorDiv: {
            if (y == 0) return std::unexpected(fail("integer division or modulo by zero"));
            std::int64_t q = x / y;
            // C++ division rounds towards zero, Python's rounds down. For -7 and 2 the quotient is
            // -3 with a remainder, and as the signs differ it becomes -4.
            if ((x % y != 0) && ((x < 0) != (y < 0))) --q;
            return q;
        }
        case BinaryOp::Mod: {
            if (y == 0) return std::unexpected(fail("integer division or modulo by zero"));
            std::int64_t m = x % y;
            // The remainder must take the sign of the divisor to agree with the floor division
            // above: -7 % 2 is -1 in C++ and becomes 1, so that -4 * 2 + 1 is -7 again.
            if (m != 0 && ((m < 0) != (y < 0))) m += y;
            return m;
        }
        case BinaryOp::Pow: return integer_power(x, y);
        default: return std::unexpected(fail("bad operator"));
    }
}

// Used as soon as one operand is a float. Zero divisors are refused before dividing, since C++
// would otherwise produce infinity or NaN without reporting an error.
CallResult<Value> float_op(BinaryOp op, double x, double y) {
    switch (op) {
        case BinaryOp::Add: return x + y;
        case BinaryOp::Sub: return x - y;
        case BinaryOp::Mul: return x * y;
        case BinaryOp::Div:
            if (y == 0) return std::unexpected(fail("float division by zero"));
            return x / y;
        case BinaryOp::FloorDiv:
            if (y == 0) return std::unexpected(fail("float floor division by zero"));
            return std::floor(x / y);
        case BinaryOp::Mod: {
            if (y == 0) return std::unexpected(fail("float modulo"));
            double m = std::fmod(x, y);
            // std::fmod gives the sign of x, so the same correction as for integers applies: -7.5
            // % 2 is first -1.5, then 0.5.
            if (m != 0 && ((m < 0) != (y < 0))) m += y;
            return m;
        }
        case BinaryOp::Pow: return std::pow(x, y);
        default: return std::unexpected(fail("bad operator"));
    }
}

}  // namespace

std::string_view attribute_owner(const Value& v) {
    switch (v.kind()) {
        case K::None: return "None";
        case K::Bool: return "bool object";
        case K::Int: return "int object";
        case K::Float: return "float object";
        case K::String: return "str object";
        case K::List: return v.is_tuple() ? "tuple object" : "list object";
        case K::Map: return "dict object";
        default: return "object";
    }
}

// Tries the operand kinds in order: undefined, two numbers, then the text and list forms of `+`
// and `*`. Whatever matches none of them ends in the unsupported operand error, such as a text
// plus a number or a list plus a tuple.
CallResult<Value> apply_binary(BinaryOp op, const Value& a, const Value& b) {
    if (a.is_undefined()) return std::unexpected(fail(a.undefined_message()));
    if (b.is_undefined()) return std::unexpected(fail(b.undefined_message()));
    if (a.is_number() && b.is_number()) {
        if (is_integral(a) && is_integral(b)) return integer_op(op, int_of(a), int_of(b));
        return float_op(op, a.to_double(), b.to_double());
    }
    if (op == BinaryOp::Add) {
        if (a.is_string() && b.is_string()) {
            // One safe side makes the whole result safe, so the other side has to be escaped first
            // or its markup would pass as already escaped. A safe `<b>` plus a plain `<` gives a
            // safe `<b>&lt;`.
            if (a.is_safe() || b.is_safe()) {
                std::string out;
                if (a.is_safe()) out += a.as_string(); else escape_html(a.as_string(), out);
                if (b.is_safe()) out += b.as_string(); else escape_html(b.as_string(), out);
                return Value::safe(std::move(out));
            }
            std::string out(a.as_string());
            out += b.as_string();
            return Value(std::move(out));
        }
        if (a.kind() == K::List && b.kind() == K::List && a.is_tuple() == b.is_tuple()) {
            List out = a.as_list();
            out.insert(out.end(), b.as_list().begin(), b.as_list().end());
            return a.is_tuple() ? Value::tuple(std::move(out)) : Value(std::move(out));
        }
    }
    if (op == BinaryOp::Mul) {
        // The count may stand on either side, `"ab" * 3` or `3 * "ab"`. It must be an integer or
        // bool; a float count falls through to the error.
        if ((a.is_string() || a.kind() == K::List) && is_integral(b)) return repeat(a, int_of(b));
        if ((b.is_string() || b.kind() == K::List) && is_integral(a)) return repeat(b, int_of(a));
    }
    return std::unexpected(unsupported(op, a, b));
}

CallResult<int> compare_values(const Value& a, const Value& b) {
    if (a.is_number() && b.is_number()) {
        if (is_integral(a) && is_integral(b)) {
            auto x = int_of(a), y = int_of(b);
            return x < y ? -1 : x > y ? 1 : 0;
        }
        double x = a.to_double(), y = b.to_double();
        return x < y ? -1 : x > y ? 1 : 0;
    }
    if (a.is_string() && b.is_string()) {
        // Compares bytes, not letters by language: upper case ASCII sorts before lower case. For
        // UTF-8 text this is the same as ordering by code point.
        int c = a.as_string().compare(b.as_string());
        return c < 0 ? -1 : c > 0 ? 1 : 0;
    }
    if (a.kind() == K::List && b.kind() == K::List) {
        const auto& x = a.as_list();
        const auto& y = b.as_list();
        for (std::size_t i = 0; i < x.size() && i < y.size(); ++i) {
            // Equal items are skipped with `==` before any ordering is asked for, so two lists
            // that share an unorderable item can still be compared. The first differing pair
            // decides: [1, 2, 9] is below [1, 3] because 2 is below 3. If there is none, the
            // shorter list comes first.
            if (x[i] == y[i]) continue;
            return compare_values(x[i], y[i]);
        }
        return x.size() < y.size() ? -1 : x.size() > y.size() ? 1 : 0;
    }
    if (a.is_undefined()) return std::unexpected(fail(a.undefined_message()));
    if (b.is_undefined()) return std::unexpected(fail(b.undefined_message()));
    return std::unexpected(fail(fmt::format("'<' not supported between instances of '{}' and '{}'", a.type_name(), b.type_name())));
}

// Equality and membership are settled in the first switch and need no ordering, so `==` between
// different kinds is not an error. The remaining operators read the sign of compare_values and
// pass its error on.
CallResult<bool> apply_compare(CompareOp op, const Value& a, const Value& b) {
    switch (op) {
        case CompareOp::Eq: return a == b;
        case CompareOp::Ne: return !(a == b);
        case CompareOp::In:
        case CompareOp::NotIn: {
            // Stays false for an undefined container, which makes `in` false and `not in` true
            // instead of failing. A map is searched by key, and a key that is not a text counts as
            // absent. An empty text is found in any text.
            bool found = false;
            if (b.is_string()) {
                if (!a.is_string())
                    return std::unexpected(fail(fmt::format("'in <string>' requires string as left operand, not {}", a.type_name())));
                found = b.as_string().find(a.as_string()) != std::string_view::npos;
            } else if (b.kind() == K::List) {
                for (const auto& item : b.as_list())
                    if (item == a) {
                        found = true;
                        break;
                    }
            } else if (b.kind() == K::Map) {
                found = a.is_string() && b.as_map().find(a.as_string()) != nullptr;
            } else if (!b.is_undefined()) {
                return std::unexpected(fail(fmt::format("argument of type '{}' is not iterable", b.type_name())));
            }
            return op == CompareOp::In ? found : !found;
        }
        default: break;
    }
    auto c = compare_values(a, b);
    if (!c) return std::unexpected(c.error());
    switch (op) {
        case CompareOp::Lt: return *c < 0;
        case CompareOp::Le: return *c <= 0;
        case CompareOp::Gt: return *c > 0;
        case CompareOp::Ge: return *c >= 0;
        default: return false;
    }
}

CallResult<Value> apply_unary(UnaryOp op, const Value& v) {
    // Must come before the undefined check: `not x` works on truthiness, so it accepts an
    // undefined value where `-x` and `+x` report an error.
    if (op == UnaryOp::Not) return !v.truthy();
    if (v.is_undefined()) return std::unexpected(fail(v.undefined_message()));
    if (is_integral(v)) return op == UnaryOp::Neg ? Value(-int_of(v)) : Value(int_of(v));
    if (v.kind() == K::Float) return op == UnaryOp::Neg ? Value(-v.as_float()) : v;
    return std::unexpected(fail(fmt::format("bad operand type for unary {}: '{}'", op == UnaryOp::Neg ? "-" : "+", v.type_name())));
}

namespace {
// Python's slice.indices().
bool slice_bounds(const Value& start, const Value& stop, const Value& step, std::int64_t len, std::int64_t& s,
                  std::int64_t& e, std::int64_t& st, CallError& error) {
    // Returns false both for an absent bound and for a bad one; the message in `error` tells them
    // apart. The caller therefore has to pass an empty `error`, and the checks below look at it
    // after the reads. `out` is left alone on false, so the step keeps its default of 1.
    auto get = [&](const Value& v, std::int64_t& out) -> bool {
        if (v.is_none() || v.is_undefined()) return false;
        if (!is_integral(v)) {
            error = fail("slice indices must be integers or None");
            return false;
        }
        out = int_of(v);
        return true;
    };
    st = 1;
    if (get(step, st) && st == 0) {
        error = fail("slice step cannot be zero");
        return false;
    }
    if (!error.message.empty()) return false;
    bool has_s = get(start, s);
    bool has_e = get(stop, e);
    if (!error.message.empty()) return false;
    // Counts negative positions from the end, then limits them to the ends of the sequence. With
    // len 5, -2 becomes 3; -9 becomes 0, or -1 when walking backwards; 9 becomes 5, or 4 when
    // walking backwards.
    auto clamp = [&](std::int64_t v, bool negative_step) {
        if (v < 0) {
            v += len;
            if (v < 0) v = negative_step ? -1 : 0;
        } else if (v >= len) {
            v = negative_step ? len - 1 : len;
        }
        return v;
    };
    if (st > 0) {
        s = has_s ? clamp(s, false) : 0;
        e = has_e ? clamp(e, false) : len;
    } else {
        s = has_s ? clamp(s, true) : len - 1;
        // Here -1 means just before the first item, so `[::-1]` over 5 items runs from 4 down to
        // 0. The default skips clamp on purpose: a -1 written in the template means the last item
        // and becomes 4.
        e = has_e ? clamp(e, true) : -1;
    }
    return true;
}
}  // namespace

CallResult<Value> slice_value(const Value& v, const Value& start, const Value& stop, const Value& step) {
    if (v.is_undefined()) return std::unexpected(fail(v.undefined_message()));
    if (!v.is_string() && v.kind() != K::List)
        return std::unexpected(fail(fmt::format("'{}' object is not subscriptable", v.type_name())));
    std::vector<std::size_t> offsets;
    std::int64_t len = 0;
    if (v.is_string()) {
        text::code_point_offsets(v.as_string(), offsets);
        // The offsets hold one entry per character plus the end of the text, hence the minus one.
        // For "aéb" they are 0, 1, 3, 4, so the character at index 1 starts at byte 1 and is 2
        // bytes long.
        len = static_cast<std::int64_t>(offsets.size() - 1);
    } else {
        len = static_cast<std::int64_t>(v.as_list().size());
    }
    std::int64_t s = 0, e = 0, st = 1;
    CallError error;
    if (!slice_bounds(start, stop, step, len, s, e, st, error)) return std::unexpected(error);
    if (v.is_string()) {
        std::string_view str = v.as_string();
        std::string out;
        if (st == 1) {
            // A step of 1 is one run of bytes and is copied at once. The test is needed because s
            // may lie past e, as in `[2:1]`, and the unsigned length would then wrap around.
            if (s < e) out = std::string(str.substr(offsets[static_cast<std::size_t>(s)], offsets[static_cast<std::size_t>(e)] - offsets[static_cast<std::size_t>(s)]));
        } else {
            for (std::int64_t i = s; st > 0 ? i < e : i > e; i += st) {
                auto k = static_cast<std::size_t>(i);
                out.append(str.substr(offsets[k], offsets[k + 1] - offsets[k]));
            }
        }
        return v.is_safe() ? Value::safe(std::move(out)) : Value(std::move(out));
    }
    List out;
    const auto& items = v.as_list();
    for (std::int64_t i = s; st > 0 ? i < e : i > e; i += st) out.push_back(items[static_cast<std::size_t>(i)]);
    return v.is_tuple() ? Value::tuple(std::move(out)) : Value(std::move(out));
}

CallResult<Value> iterate(const Value& v) {
    switch (v.kind()) {
        case K::List: return v;
        case K::Undefined: return Value(List{});
        case K::Map: {
            List keys;
            keys.reserve(v.as_map().size());
            for (const auto& [key, value] : v.as_map()) keys.emplace_back(key);
            return Value(std::move(keys));
        }
        case K::String: {
            List chars;
            std::string_view s = v.as_string();
            for (std::size_t i = 0; i < s.size();) {
                std::size_t start = i;
                // Moves `i` past one character, which both ends the loop and gives the number of
                // bytes to copy. The original bytes are copied, not the decoded result.
                utf8::decode_or_replacement(s, i);
                chars.emplace_back(std::string(s.substr(start, i - start)));
            }
            return Value(std::move(chars));
        }
        default: return std::unexpected(fail(fmt::format("'{}' object is not iterable", v.type_name())));
    }
}

}  // namespace platform::jinja
