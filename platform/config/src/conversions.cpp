/*
 * Turns one node of the configuration tree into the type a field wants, or into an error naming
 * the key. The text, boolean and unsigned readers visit the stored alternative, convert the kinds
 * they accept and send the rest to one error builder, which describes the offending value and adds
 * its origin when there is one. Texts given to the boolean and unsigned readers are matched in
 * lower case against word lists; the unsigned reader then tries digits. The enumeration reader
 * works without a visitor and words its own error. No state is kept between calls, so they may
 * come in any order.
 */
#include "platform/config/conversions.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "numbers.hpp"
#include "platform/config/text.hpp"
#include "platform/text/unicode.hpp"

namespace platform::config {

namespace {

// Merges several lambdas into one visitor, so std::visit picks the branch by the type held. A
// branch taking exactly that type beats a `const auto&` branch, which in turn beats a branch
// needing a conversion. Where a visitor has such a catch-all, a number kind without its own lambda
// would therefore be refused, not silently converted to another number type.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
// Spelled out for clang 16, which does not deduce aggregates' template arguments.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Compares exactly, so callers lower-case the text first and list the words in lower case.
bool is_one_of(std::string_view text, std::initializer_list<std::string_view> words) {
    for (auto word : words) {
        if (text == word) return true;
    }
    return false;
}

// Infinities and NaN are left as float_text gives them, since ".0" after them would make no sense.
std::string float_in_message(double number) {
    std::string text = float_text(number);
    // A float shown in a message always reads as one, even when its value is whole.
    if (std::isfinite(number) && text.find('.') == std::string::npos) text += ".0";
    return text;
}

// `value` must be the node holding `text`: it is used for the error alone, which then shows the
// text as written, not lower-cased.
std::expected<std::uint64_t, ConfigError> unsigned_from_text(const Value& value, const std::string& text,
                                                             std::string_view key) {
    auto lower = unicode_lowercase(text);
    if (is_one_of(lower, {"true", "on", "yes"})) return 1;
    if (is_one_of(lower, {"false", "off", "no"})) return 0;
    std::string_view digits = text;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    std::uint64_t number = 0;
    bool all_digits = !digits.empty() &&
                      digits.find_first_not_of("0123456789") == std::string_view::npos;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    // from_chars stops at the first character it can't use and would read "12ab" as 12, so the
    // whole text has to be digits. "-1", " 7" and a lone "+" fail that test;
    // "18446744073709551616" passes it but overflows 64 bits, which `ec` reports.
    if (!all_digits || ec != std::errc{} || end != digits.data() + digits.size()) {
        return std::unexpected(invalid_type(value, "an integer", key));
    }
    return number;
}

// Never fails: out-of-range numbers are clamped. 2.5 gives 3, 0.4 gives 0 and -3.7 gives 0.
std::uint64_t unsigned_from_float(double number) {
    double rounded = std::round(number);  // halves away from zero
    // NaN compares false with everything, so it needs its own test; converting it or a negative
    // whole number to an unsigned type would be undefined.
    if (std::isnan(rounded) || rounded <= 0) return 0;
    // The bound is 2^64, which a double holds exactly, while the largest 64-bit integer would
    // round up to it. Hence `>=`: 2^64 itself, 1e20 and infinity all give the maximum, and
    // whatever passes fits the cast.
    if (rounded >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(rounded);
}

}  // namespace

std::string describe_unexpected(const Value& value) {
    return std::visit(
        Overloaded{
            [](const Null&) -> std::string { return "unit value"; },
            [](bool b) -> std::string { return fmt::format("boolean `{}`", b); },
            [](std::int64_t n) -> std::string {
                // The wording follows the sign, not the stored type: a signed 7 reads "64-bit
                // unsigned integer `7`", while -7 reads "64-bit integer `-7`". The same number is
                // thus described alike whichever kind the parser chose.
                return fmt::format("{} `{}`", n < 0 ? "64-bit integer" : "64-bit unsigned integer", n);
            },
            [](std::uint64_t n) -> std::string { return fmt::format("64-bit unsigned integer `{}`", n); },
            [](Int128 n) -> std::string {
                return fmt::format("{} `{}`", n < 0 ? "128-bit integer" : "128-bit unsigned integer",
                                   integer_text(n));
            },
            [](UInt128 n) -> std::string { return fmt::format("128-bit unsigned integer `{}`", integer_text(n)); },
            [](double d) -> std::string { return fmt::format("floating point `{}`", float_in_message(d)); },
            [](const std::string& s) -> std::string { return "string " + platform::text::debug_quote(s); },
            [](const List&) -> std::string { return "sequence"; },
            [](const Table&) -> std::string { return "map"; },
        },
        value.data);
}

ConfigError invalid_type(const Value& value, std::string_view expected, std::string_view key) {
    // A text "abc" from config.toml read as a boolean for key `debug` gives: invalid type: string
    // "abc", expected a boolean for key `debug` in config.toml.
    auto message = fmt::format("invalid type: {}, expected {} for key `{}`", describe_unexpected(value), expected, key);
    if (!value.origin.empty()) message += " in " + value.origin;
    return ConfigError(std::move(message));
}

ConfigError missing_field(std::string_view key) { return ConfigError(fmt::format("missing field `{}`", key)); }

ConfigError unknown_variant(std::string_view type_name, std::string_view name, std::string_view key) {
    return ConfigError(fmt::format("enum {} does not have variant constructor {} for key `{}`", type_name, name, key));
}

std::expected<std::string, ConfigError> to_text(const Value& value, std::string_view key) {
    using Result = std::expected<std::string, ConfigError>;
    // Null, lists and tables have no branch of their own and end in the catch-all error.
    return std::visit(
        Overloaded{
            [&](const std::string& s) -> Result { return s; },
            [](bool b) -> Result { return b ? "true" : "false"; },
            [](std::int64_t n) -> Result { return integer_text(n); },
            [](std::uint64_t n) -> Result { return integer_text(n); },
            [](Int128 n) -> Result { return integer_text(n); },
            [](UInt128 n) -> Result { return integer_text(n); },
            [](double d) -> Result { return float_text(d); },
            [&](const auto&) -> Result { return std::unexpected(invalid_type(value, "a string", key)); },
        },
        value.data);
}

std::expected<bool, ConfigError> to_bool(const Value& value, std::string_view key) {
    using Result = std::expected<bool, ConfigError>;
    // Numbers are tested against zero alone, so -1, 0.5 and NaN are true and -0.0 is false. Texts
    // are stricter: "2" is refused although the number 2 is true.
    return std::visit(
        Overloaded{
            [](bool b) -> Result { return b; },
            [](std::int64_t n) -> Result { return n != 0; },
            [](std::uint64_t n) -> Result { return n != 0; },
            [](Int128 n) -> Result { return n != 0; },
            [](UInt128 n) -> Result { return n != 0; },
            [](double d) -> Result { return d != 0.0; },
            [&](const std::string& s) -> Result {
                auto lower = unicode_lowercase(s);
                if (is_one_of(lower, {"true", "on", "yes", "1"})) return true;
                if (is_one_of(lower, {"false", "off", "no", "0"})) return false;
                // The message shows the text as it was compared.
                return std::unexpected(invalid_type(Value{lower, value.origin}, "a boolean", key));
            },
            [&](const auto&) -> Result { return std::unexpected(invalid_type(value, "a boolean", key)); },
        },
        value.data);
}

std::expected<std::uint64_t, ConfigError> to_unsigned(const Value& value, std::string_view key) {
    using Result = std::expected<std::uint64_t, ConfigError>;
    // Used for integers that are negative or too large; a value of an unsuitable kind is told "an
    // integer" instead.
    constexpr std::string_view kNotNegative = "an unsigned 64 bit or less integer";
    return std::visit(
        Overloaded{
            [](bool b) -> Result { return b ? 1 : 0; },
            [&](std::int64_t n) -> Result {
                if (n < 0) return std::unexpected(invalid_type(value, kNotNegative, key));
                return static_cast<std::uint64_t>(n);
            },
            [](std::uint64_t n) -> Result { return n; },
            [&](Int128 n) -> Result {
                // The range must be tested before the cast, which would otherwise keep just the
                // low 64 bits: 2^64 + 5 would become 5.
                if (n < 0 || n > static_cast<Int128>(std::numeric_limits<std::uint64_t>::max())) {
                    return std::unexpected(invalid_type(value, kNotNegative, key));
                }
                return static_cast<std::uint64_t>(n);
            },
            [&](UInt128 n) -> Result {
                if (n > std::numeric_limits<std::uint64_t>::max()) {
                    return std::unexpected(invalid_type(value, kNotNegative, key));
                }
                return static_cast<std::uint64_t>(n);
            },
            [](double d) -> Result { return unsigned_from_float(d); },
            [&](const std::string& s) -> Result { return unsigned_from_text(value, s, key); },
            [&](const auto&) -> Result { return std::unexpected(invalid_type(value, "an integer", key)); },
        },
        value.data);
}

std::expected<std::string, ConfigError> to_variant_name(const Value& value, std::string_view key,
                                                        std::string_view type_name) {
    if (auto* text = value.get<std::string>()) return *text;
    // The value under the single key is not looked at here. An empty table or one with two keys
    // names no single variant and falls through to the error.
    if (auto* table = value.get<Table>(); table && table->size() == 1) return table->front().key;
    return std::unexpected(ConfigError(fmt::format(
        "value of enum {} should be represented by either string or table with exactly one key for key `{}`",
        type_name, key)));
}

}  // namespace platform::config
