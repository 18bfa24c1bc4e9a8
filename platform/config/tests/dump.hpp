/*
 * Renders a value by visiting its variant and calling dump again for list items and table entries.
 * The prefixes keep signedness and width visible, so a test can tell u:1 from i:1. Origins do not
 * appear in the output, so tests that care about them must check them separately.
 */
#pragma once
// A compact text form of a value tree, so test tables can state whole documents in one line:
// null, true, u:1, i:-1, u128:..., i128:..., f:1.5, "text", [a, b], {key: value}.

#include <string>

#include <fmt/format.h>

#include "platform/config/value.hpp"
#include "platform/text/unicode.hpp"

namespace platform::config::testing {

inline std::string integer128(UInt128 n) {
    std::string out;
    // Digits come out last first and are put in front: 120 grows as "0", "20", "120". The check at
    // the end of the loop makes zero give "0" and not an empty text.
    do {
        out.insert(out.begin(), static_cast<char>('0' + static_cast<int>(n % 10)));
        n /= 10;
    } while (n != 0);
    return out;
}

inline std::string dump(const Value& value) {
    struct Visitor {
        std::string operator()(const Null&) const { return "null"; }
        std::string operator()(bool b) const { return b ? "true" : "false"; }
        std::string operator()(std::int64_t n) const { return fmt::format("i:{}", n); }
        std::string operator()(std::uint64_t n) const { return fmt::format("u:{}", n); }
        std::string operator()(Int128 n) const {
            // The sign is removed in unsigned arithmetic, which wraps: for -5, 0 - (2^128 - 5) is
            // 5. Negating the signed value would overflow for the lowest Int128.
            return "i128:" + (n < 0 ? "-" + integer128(static_cast<UInt128>(0) - static_cast<UInt128>(n))
                                    : integer128(static_cast<UInt128>(n)));
        }
        std::string operator()(UInt128 n) const { return "u128:" + integer128(n); }
        std::string operator()(double d) const { return fmt::format("f:{}", d); }
        std::string operator()(const std::string& s) const { return platform::text::debug_quote(s); }
        std::string operator()(const List& list) const {
            std::string out = "[";
            for (std::size_t i = 0; i < list.size(); ++i) out += (i ? ", " : "") + dump(list[i]);
            return out + "]";
        }
        std::string operator()(const Table& table) const {
            std::string out = "{";
            for (std::size_t i = 0; i < table.size(); ++i) {
                out += (i ? ", " : "") + table[i].key + ": " + dump(table[i].value);
            }
            return out + "}";
        }
    };
    return std::visit(Visitor{}, value.data);
}

}  // namespace platform::config::testing
