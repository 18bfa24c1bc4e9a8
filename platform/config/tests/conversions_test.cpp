/*
 * Pins how configuration values convert to text, booleans, unsigned numbers and variant names,
 * together with the exact wording of the errors. The three conversion tests walk a table of rows:
 * each row holds a value and either the expected result or the expected message, and the loop
 * converts it under the key `k` and checks the matching side. The origin stored in a value ends up
 * in the message, as "in config.json" or "in the environment", so the helpers that build file and
 * environment values also choose that ending. Messages are compared whole, so a change of wording
 * in the conversions has to be repeated here.
 */
#include <cmath>
#include <limits>
#include <optional>

#include <gtest/gtest.h>

#include "platform/config/conversions.hpp"

namespace platform::config {
namespace {

const std::string kFile = "config.json";
const std::string kEnv(kEnvironmentOrigin);

// The type of the argument picks the alternative that is stored, and the messages depend on it, so
// rows spell out the width: std::int64_t{-1} is reported as a "64-bit integer", UInt128{1} << 64
// as a "128-bit unsigned integer".
Value file_value(Value::Data data) { return Value{std::move(data), kFile}; }
// Environment values are text at this point, so rows about words, digits, blanks and letter case
// are built with this helper.
Value env_value(std::string text) { return Value{std::move(text), kEnv}; }

struct TextCase {
    const char* name;
    Value value;
    // Null marks a row that expects a failure. Such a row must set `failure`, because comparing a
    // string with a null pointer is undefined.
    const char* text;
    const char* failure = nullptr;
};

// Text comes back unchanged, blanks included, and floats are written without an exponent: 1e20
// gives a 1 with twenty zeros, 1e-7 gives 0.0000001, and 1.0 gives "1" without a fraction. The
// 128-bit row computes -(2^100) from a shift and a product, since the language has no literal of
// that width.
TEST(ToText, renders_scalars_and_refuses_containers) {
    const TextCase cases[] = {
        {"text unchanged", env_value(" a b "), " a b "},
        {"empty text stays present", env_value(""), ""},
        {"boolean", file_value(true), "true"},
        {"negative integer", file_value(std::int64_t{-5}), "-5"},
        {"unsigned integer", file_value(std::uint64_t{18446744073709551615u}), "18446744073709551615"},
        {"128-bit integer", file_value(static_cast<Int128>(-1) * static_cast<Int128>(UInt128{1} << 100)),
         "-1267650600228229401496703205376"},
        {"whole float", file_value(1.0), "1"},
        {"fraction", file_value(0.1), "0.1"},
        {"large float in plain decimals", file_value(1e20), "100000000000000000000"},
        {"small float in plain decimals", file_value(1e-7), "0.0000001"},
        {"null", file_value(Null{}), nullptr, "invalid type: unit value, expected a string for key `k` in config.json"},
        {"list", file_value(List{}), nullptr, "invalid type: sequence, expected a string for key `k` in config.json"},
        {"table", file_value(Table{}), nullptr, "invalid type: map, expected a string for key `k` in config.json"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = to_text(c.value, "k");
        // The pointer is tested, not the length, so the row that expects "" still takes the
        // success branch.
        if (c.text != nullptr) {
            // An assertion that stops the test is needed before the result is dereferenced, and
            // its message shows the unexpected error. The comparison after it lets the remaining
            // rows run.
            ASSERT_TRUE(result.has_value()) << result.error().display();
            EXPECT_EQ(*result, c.text);
        } else {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error().display(), c.failure);
        }
    }
}

struct BoolCase {
    const char* name;
    Value value;
    // Empty means that a failure is expected, which keeps it apart from an expected false.
    std::optional<bool> result;
    const char* failure = nullptr;
};

// Text and numbers follow different rules. Text is matched as a word after lower-casing, so "Yes"
// is true but "2" is refused, while a stored number is compared with zero, so -3 and 0.5 are true.
// The error quotes the lower-cased text: "Enabled" is reported as "enabled", and "ÉTÉ" as "été",
// which shows that lower-casing goes beyond ASCII.
TEST(ToBool, reads_words_in_any_case_and_numbers) {
    const BoolCase cases[] = {
        {"TRUE", env_value("TRUE"), true},
        {"Yes", env_value("Yes"), true},
        {"on", env_value("on"), true},
        {"1", env_value("1"), true},
        {"OFF", env_value("OFF"), false},
        {"no", env_value("no"), false},
        {"0", env_value("0"), false},
        {"False", env_value("False"), false},
        {"boolean", file_value(false), false},
        {"non-zero integer", file_value(std::int64_t{-3}), true},
        {"zero", file_value(std::uint64_t{0}), false},
        {"non-zero float", file_value(0.5), true},
        {"2 as text", env_value("2"), std::nullopt,
         "invalid type: string \"2\", expected a boolean for key `k` in the environment"},
        {"message shows the text lower-cased", env_value("Enabled"), std::nullopt,
         "invalid type: string \"enabled\", expected a boolean for key `k` in the environment"},
        {"lower-casing is Unicode", env_value("ÉTÉ"), std::nullopt,
         "invalid type: string \"été\", expected a boolean for key `k` in the environment"},
        {"empty text", env_value(""), std::nullopt,
         "invalid type: string \"\", expected a boolean for key `k` in the environment"},
        {"null", file_value(Null{}), std::nullopt, "invalid type: unit value, expected a boolean for key `k` in config.json"},
        {"list", file_value(List{}), std::nullopt, "invalid type: sequence, expected a boolean for key `k` in config.json"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = to_bool(c.value, "k");
        // This asks whether a result is expected at all; the expected boolean itself is read below
        // with *c.result.
        if (c.result) {
            ASSERT_TRUE(result.has_value()) << result.error().display();
            EXPECT_EQ(*result, *c.result);
        } else {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error().display(), c.failure);
        }
    }
}

struct UnsignedCase {
    const char* name;
    Value value;
    // Zero is a valid answer, for example for "off" or -3.7, so a failure is marked by an empty
    // optional and not by a special number.
    std::optional<std::uint64_t> result;
    const char* failure = nullptr;
};

// Floats are rounded and then clamped, while integers outside the range are refused: -3.7 gives 0
// and 1e30 gives the largest 64-bit value, but the integer -1 and 2^64 fail. Text may be a boolean
// word or digits with an optional plus, without blanks around them. There are two wordings:
// unsuitable text, null and tables "expected an integer", whereas an integer out of range
// "expected an unsigned 64 bit or less integer".
TEST(ToUnsigned, accepts_signs_words_and_rounded_floats) {
    // NaN fails every ordered comparison and converting it to an integer is undefined, so it needs
    // a row of its own beside the clamped floats.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const UnsignedCase cases[] = {
        {"plain digits", env_value("8080"), 8080},
        {"explicit plus", env_value("+8080"), 8080},
        {"zero", env_value("0"), 0},
        {"leading zeros", env_value("007"), 7},
        {"yes", env_value("yes"), 1},
        {"ON", env_value("ON"), 1},
        {"True", env_value("True"), 1},
        {"no", env_value("no"), 0},
        {"off", env_value("off"), 0},
        {"largest", env_value("18446744073709551615"), 18446744073709551615u},
        {"boolean true", file_value(true), 1},
        {"boolean false", file_value(false), 0},
        {"non-negative signed integer", file_value(std::int64_t{42}), 42},
        {"float rounds half away from zero", file_value(8080.5), 8081},
        {"float rounds down below a half", file_value(8080.49), 8080},
        {"negative float gives zero", file_value(-3.7), 0},
        {"NaN gives zero", file_value(nan), 0},
        {"huge float saturates", file_value(1e30), 18446744073709551615u},
        {"fitting 128-bit integer", file_value(UInt128{5}), 5},
        {"trailing blank", env_value("8080 "), std::nullopt,
         "invalid type: string \"8080 \", expected an integer for key `k` in the environment"},
        {"leading blank", env_value(" 8080"), std::nullopt,
         "invalid type: string \" 8080\", expected an integer for key `k` in the environment"},
        {"negative text", env_value("-1"), std::nullopt,
         "invalid type: string \"-1\", expected an integer for key `k` in the environment"},
        {"letters keep their case", env_value("ABC"), std::nullopt,
         "invalid type: string \"ABC\", expected an integer for key `k` in the environment"},
        {"empty", env_value(""), std::nullopt, "invalid type: string \"\", expected an integer for key `k` in the environment"},
        {"sign alone", env_value("+"), std::nullopt, "invalid type: string \"+\", expected an integer for key `k` in the environment"},
        {"past 64 bits", env_value("18446744073709551616"), std::nullopt,
         "invalid type: string \"18446744073709551616\", expected an integer for key `k` in the environment"},
        {"decimal text", env_value("1.5"), std::nullopt,
         "invalid type: string \"1.5\", expected an integer for key `k` in the environment"},
        {"quotes and controls escaped", env_value("a\"b\\\n\x01"), std::nullopt,
         "invalid type: string \"a\\\"b\\\\\\n\\u{1}\", expected an integer for key `k` in the environment"},
        {"format and C1 characters escaped", env_value("a\u200B\xC2\x85"), std::nullopt,
         "invalid type: string \"a\\u{200b}\\u{85}\", expected an integer for key `k` in the environment"},
        {"negative integer", file_value(std::int64_t{-1}), std::nullopt,
         "invalid type: 64-bit integer `-1`, expected an unsigned 64 bit or less integer for key `k` in config.json"},
        {"negative 128-bit integer", file_value(static_cast<Int128>(-1) * static_cast<Int128>(UInt128{1} << 70)), std::nullopt,
         "invalid type: 128-bit integer `-1180591620717411303424`, expected an unsigned 64 bit or less integer for key `k` in config.json"},
        {"128-bit integer past 64 bits", file_value(UInt128{1} << 64), std::nullopt,
         "invalid type: 128-bit unsigned integer `18446744073709551616`, expected an unsigned 64 bit or less integer for key `k` in config.json"},
        {"null", file_value(Null{}), std::nullopt, "invalid type: unit value, expected an integer for key `k` in config.json"},
        {"table", file_value(Table{}), std::nullopt, "invalid type: map, expected an integer for key `k` in config.json"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = to_unsigned(c.value, "k");
        if (c.result) {
            ASSERT_TRUE(result.has_value()) << result.error().display();
            EXPECT_EQ(*result, *c.result);
        } else {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error().display(), c.failure);
        }
    }
}

// Checks the fragment that stands between "invalid type: " and ", expected" in the longer
// messages. A whole float keeps its fraction here, 2.0 and not 2, so the reader can tell it from
// an integer, although to_text drops it.
TEST(DescribeUnexpected, renders_each_kind) {
    struct Case {
        Value value;
        const char* text;
    };
    const Case cases[] = {
        {Value{true, {}}, "boolean `true`"},
        {Value{std::int64_t{-2}, {}}, "64-bit integer `-2`"},
        {Value{std::uint64_t{70000}, {}}, "64-bit unsigned integer `70000`"},
        {Value{UInt128{1} << 64, {}}, "128-bit unsigned integer `18446744073709551616`"},
        {Value{1.5, {}}, "floating point `1.5`"},
        {Value{2.0, {}}, "floating point `2.0`"},
        {Value{std::string("a\tb"), {}}, "string \"a\\tb\""},
        {Value{Null{}, {}}, "unit value"},
        {Value{List{}, {}}, "sequence"},
        {Value{Table{}, {}}, "map"},
    };
    for (const auto& c : cases) {
        // The rows have no name, so the expected text also labels a failing row.
        SCOPED_TRACE(c.text);
        EXPECT_EQ(describe_unexpected(c.value), c.text);
    }
}

// With an empty origin the message ends after the key instead of adding "in ...". The sample,
// 70000, is above 65535 and so fits the expected 16 bit type named in the message.
TEST(InvalidType, leaves_out_the_origin_of_a_made_up_value) {
    EXPECT_EQ(invalid_type(Value{std::uint64_t{70000}, {}}, "an unsigned 16 bit integer", "http_port").display(),
              "invalid type: 64-bit unsigned integer `70000`, expected an unsigned 16 bit integer for key `http_port`");
}

// For a table the key is the variant name and the value below it plays no part, so `classic` may
// hold null. Two keys and a plain number give the same refusal, which names the enum and the key
// but not the origin, even though the values carry one.
TEST(ToVariantName, takes_a_text_or_the_one_key_of_a_table) {
    Table one{{"classic", Value{Null{}, kFile}}};
    Table two{{"classic", Value{}}, {"llm-first", Value{}}};
    EXPECT_EQ(to_variant_name(env_value("Local"), "storage", "StorageKind").value(), "Local");
    EXPECT_EQ(to_variant_name(file_value(one), "pdf_ingest_mode", "PdfIngestMode").value(), "classic");
    const char* refused =
        "value of enum PdfIngestMode should be represented by either string or table with exactly one key for key `pdf_ingest_mode`";
    EXPECT_EQ(to_variant_name(file_value(two), "pdf_ingest_mode", "PdfIngestMode").error().display(), refused);
    EXPECT_EQ(to_variant_name(file_value(std::uint64_t{1}), "pdf_ingest_mode", "PdfIngestMode").error().display(), refused);
    // The arguments are the type, the variant and the key, in that order. They are all text, so
    // the compiler would not notice a swap, but this comparison does.
    EXPECT_EQ(unknown_variant("StorageKind", "Local", "storage").display(),
              "enum StorageKind does not have variant constructor Local for key `storage`");
    EXPECT_EQ(missing_field("http_port").display(), "missing field `http_port`");
}

}  // namespace
}  // namespace platform::config
