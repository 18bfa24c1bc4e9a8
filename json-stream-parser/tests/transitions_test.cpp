/*
 * Checks the parser's state machine character by character. One table of inputs drives three
 * tests: the state at the end of the input, the kind of value after each character, and what a
 * refusal leaves behind, so a new row has to hold in all three. The remaining tests build what a
 * table row expresses badly, such as numbers of 400 digits, code points that are no characters,
 * and a parser moved in the middle of a string.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "feeding.hpp"

namespace json_stream_parser {
namespace {

using testing::feed;
using testing::indices;
using Kind = ParserStatus::Kind;

// One input and the complete state expected after its last character, including the characters
// refused on the way.
struct TransitionCase {
    const char* input;
    // Parsed by the library before comparing. Order counts because ordered_json keeps its members
    // in a vector, which compares position by position.
    const char* value;  // JSON text of the expected value; member order counts
    Kind kind;
    // Empty in kinds that carry no key, which includes ValueQuoteClose, Closed and the return to
    // StartProperty after a comma.
    const char* key;
    const char* so_far;
    // Counted from 0 in characters, so é is one. In "a" followed by space, newline, space, x and
    // tab, the x is 6 and the tab is 7.
    std::vector<std::size_t> refused;  // character indices that return an error
    // Last and defaulted, so that only the rows ending right after a lone backslash need to name
    // it.
    bool escaped = false;
};

// Two rules explain the less obvious rows. A refused digit stays in the number's text but not in
// its value: 9223372036854775808 does not fit 64 signed bits, so the value stays at the first 18
// digits. A member that is not a string is tried at each "," or "}", and a refused one is dropped
// from the text: [1, 2] fails at its first comma as "[1", then at the next as "[1 2]", and
// everything after it, "answer" included, is collected into the same member.
const TransitionCase kTransitionCases[] = {
    // Ready
    {" \n ", "null", Kind::Ready, "", "", {}},
    {" \"", R"("")", Kind::StringQuoteOpen, "", "", {}},
    {"{", "{}", Kind::StartProperty, "", "", {}},
    {"-", "0", Kind::ScalarNumber, "", "-", {}},
    {"7", "7", Kind::ScalarNumber, "", "7", {}},
    {"t", "true", Kind::Scalar, "", "t", {}},
    {"f", "false", Kind::Scalar, "", "f", {}},
    {"n", "null", Kind::Scalar, "", "n", {}},
    {"[{", "{}", Kind::StartProperty, "", "", {0}},
    {"\t\r{", "{}", Kind::StartProperty, "", "", {0, 1}},
    {"x", "null", Kind::Ready, "", "", {0}},
    {".5", "5", Kind::ScalarNumber, "", "5", {0}},
    {"+1", "1", Kind::ScalarNumber, "", "1", {0}},
    // top-level string: escapes stay as written but for \"
    {R"("ab\"c")", R"("ab\"c")", Kind::StringQuoteClose, "", "", {}},
    {R"("a\nb)", R"("a\\nb")", Kind::StringQuoteOpen, "", "", {}},
    {R"("a\)", R"("a")", Kind::StringQuoteOpen, "", "", {}, true},
    {R"("a\\)", R"("a\\\\")", Kind::StringQuoteOpen, "", "", {}},
    {R"("\u00e9")", R"("\\u00e9")", Kind::StringQuoteClose, "", "", {}},
    {"\"\xC3\xA9\xF0\x9F\x98\x80\"", "\"\xC3\xA9\xF0\x9F\x98\x80\"", Kind::StringQuoteClose, "", "", {}},
    {"\"a\tb\"", "\"a\\tb\"", Kind::StringQuoteClose, "", "", {}},
    {"\"a\" \n x\t", R"("a")", Kind::StringQuoteClose, "", "", {6, 7}},
    // top-level true, false, null
    {"true", "true", Kind::Closed, "", "", {}},
    {"tx", "true", Kind::Scalar, "", "t", {1}},
    {"te", "true", Kind::Closed, "", "", {}},
    {"trrue", "true", Kind::Closed, "", "", {}},
    {"t r", "true", Kind::Scalar, "", "tr", {}},
    {"tt", "true", Kind::Scalar, "", "t", {1}},
    {"tals", "true", Kind::Scalar, "", "t", {1, 2, 3}},
    {"true x", "true", Kind::Closed, "", "", {5}},
    {"false", "false", Kind::Closed, "", "", {}},
    {"fru", "false", Kind::Scalar, "", "f", {1, 2}},
    {"fase", "false", Kind::Closed, "", "", {}},
    {"null", "null", Kind::Closed, "", "", {}},
    {"nx", "null", Kind::Scalar, "", "n", {1}},
    {"nuu", "null", Kind::Scalar, "", "nu", {}},
    {"nl", "null", Kind::Scalar, "", "n", {}},
    {"nule", "null", Kind::Scalar, "", "nul", {3}},
    {"null\t", "null", Kind::Closed, "", "", {4}},
    // top-level number: never closed, white space inside skipped
    {"-5", "-5", Kind::ScalarNumber, "", "-5", {}},
    {"1.5", "1.5", Kind::ScalarNumber, "", "1.5", {}},
    {"1.", "1", Kind::ScalarNumber, "", "1.", {}},
    {"-.5", "-0.5", Kind::ScalarNumber, "", "-.5", {}},
    {"1 2\n3", "123", Kind::ScalarNumber, "", "123", {}},
    {"1.2.3", "1.2", Kind::ScalarNumber, "", "1.2.3", {4}},
    {"1.2.34", "1.2", Kind::ScalarNumber, "", "1.2.34", {4, 5}},
    {"9223372036854775807", "9223372036854775807", Kind::ScalarNumber, "", "9223372036854775807", {}},
    {"-9223372036854775808", "-9223372036854775808", Kind::ScalarNumber, "", "-9223372036854775808", {}},
    {"9223372036854775808", "922337203685477580", Kind::ScalarNumber, "", "9223372036854775808", {18}},
    {"1e5", "15", Kind::ScalarNumber, "", "15", {1}},
    {"1-", "1", Kind::ScalarNumber, "", "1", {1}},
    {"1\t", "1", Kind::ScalarNumber, "", "1", {1}},
    // objects
    {R"({"answer": "Hi)", R"({"answer": "Hi"})", Kind::ValueQuoteOpen, "answer", "", {}},
    {R"({"a": "b"})", R"({"a": "b"})", Kind::Closed, "", "", {}},
    {"{\n\"a\"\n:\n\"b\"\n}", R"({"a": "b"})", Kind::Closed, "", "", {}},
    {"{}", "{}", Kind::StartProperty, "", "", {1}},
    {R"({"a": "b",})", R"({"a": "b"})", Kind::StartProperty, "", "", {10}},
    {R"({a)", "{}", Kind::StartProperty, "", "", {1}},
    {R"({"a": "b"} x)", R"({"a": "b"})", Kind::Closed, "", "", {11}},
    {R"({"a": "b"}})", R"({"a": "b"})", Kind::Closed, "", "", {10}},
    {R"({"a" "b")", R"({"a": null})", Kind::KeyQuoteClose, "a", "", {5, 6, 7}},
    {R"({"a": "x" "y")", R"({"a": "x"})", Kind::ValueQuoteClose, "", "", {10, 11, 12}},
    {R"({"a\"b": "c\"d\ne"})", R"({"a\"b": "c\"d\\ne"})", Kind::Closed, "", "", {}},
    {R"({"k\\": 1})", R"({"k\\\\": 1})", Kind::Closed, "", "", {}},
    {R"({"k\)", "{}", Kind::KeyQuoteOpen, "k", "", {}, true},
    {R"({"a": "x\)", R"({"a": "x"})", Kind::ValueQuoteOpen, "a", "", {}, true},
    // members that are not strings are read whole at "," or "}"
    {R"({"n": 12, "answer": "ok"})", R"({"n": 12, "answer": "ok"})", Kind::Closed, "", "", {}},
    {R"({"n": 12 )", R"({"n": null})", Kind::ValueScalar, "n", "12 ", {}},
    {R"({"a": -1.5e3, "t": true, "z": null})", R"({"a": -1500.0, "t": true, "z": null})", Kind::Closed, "", "", {}},
    {R"({"list": [1], "answer": "x"})", R"({"list": [1], "answer": "x"})", Kind::Closed, "", "", {}},
    {R"({"list": [], "answer": "x"})", R"({"list": [], "answer": "x"})", Kind::Closed, "", "", {}},
    {R"({"list": [1, 2], "answer": "x"})", R"({"list": null})", Kind::ValueScalar, "list",
     R"([1 2] "answer": "x")", {11, 15, 30}},
    {R"({"a": {"b": 1}, "answer": "x"})", R"({"a": null})", Kind::ValueScalar, "a",
     R"({"b": 1 "answer": "x")", {13, 14, 29}},
    {R"({"a": {}})", R"({"a": null})", Kind::ValueScalar, "a", "{", {7, 8}},
    {R"({"a": tru})", R"({"a": null})", Kind::ValueScalar, "a", "tru", {9}},
    {R"({"a":,1})", R"({"a": null})", Kind::ValueScalar, "a", ",1", {7}},
    {"{\"a\": 1\t}", R"({"a": 1})", Kind::Closed, "", "", {}},
    {"{\"a\":\t\"x\"}", R"({"a": "x"})", Kind::Closed, "", "", {}},
    {R"({"answer": 5})", R"({"answer": 5})", Kind::Closed, "", "", {}},
    // a repeated key restarts its member in its first place
    {R"({"a": "1", "b": 2, "a")", R"({"a": null, "b": 2})", Kind::KeyQuoteClose, "a", "", {}},
    {R"({"a": "1", "b": 2, "a": "x)", R"({"a": "x", "b": 2})", Kind::ValueQuoteOpen, "a", "", {}},
    {R"({"a": "1", "a": 3})", R"({"a": 3})", Kind::Closed, "", "", {}},
    // tab and carriage return between tokens are refused and change nothing
    {"{\t\"a\"\r:\"x\"\t}", R"({"a": "x"})", Kind::Closed, "", "", {1, 5, 10}},
};

TEST(JsonStreamParser, follows_the_transition_table) {
    for (const auto& row : kTransitionCases) {
        SCOPED_TRACE(row.input);
        JsonStreamParser parser;
        const auto refusals = feed(parser, row.input);
        EXPECT_EQ(indices(refusals), row.refused);
        // Equality goes by numeric value across number kinds: the library reads 7 as unsigned, the
        // parser holds it signed, and the two compare equal. The signedness is checked in the
        // tests further down.
        EXPECT_EQ(parser.value(), nlohmann::ordered_json::parse(row.value)) << parser.value().dump();
        // Comparing names instead of enum values makes a failure readable.
        EXPECT_EQ(kind_name(parser.status().kind()), kind_name(row.kind));
        EXPECT_EQ(parser.status().key(), row.key);
        EXPECT_EQ(parser.status().value_so_far(), row.so_far);
        EXPECT_EQ(parser.status().escaped(), row.escaped);
    }
}

// The value keeps the kind its status implies after every character of every row.
TEST(JsonStreamParser, value_kind_follows_status) {
    // Checks after refused characters as well, since a refusal must not break the match between
    // kind and value either.
    for (const auto& row : kTransitionCases) {
        SCOPED_TRACE(row.input);
        JsonStreamParser parser;
        const std::string_view text = row.input;
        for (std::size_t pos = 0; pos < text.size();) {
            (void)parser.push_char(next_char(text, pos));
            const auto& value = parser.value();
            switch (parser.status().kind()) {
            case Kind::Ready: EXPECT_TRUE(value.is_null()); break;
            // The value is a string from the opening quote on, at first an empty one.
            case Kind::StringQuoteOpen:
            case Kind::StringQuoteClose: EXPECT_TRUE(value.is_string()); break;
            case Kind::Scalar:
                // The first letter alone decides the value: "n" gives null, "t" and "f" give a
                // boolean at once, before the word is complete.
                EXPECT_EQ(value.is_null(), parser.status().value_so_far().starts_with('n'));
                break;
            case Kind::ScalarNumber:
                EXPECT_TRUE(value.is_number_integer() || value.is_number_float());
                // Needed besides the line above, because is_number_integer() is also true for
                // unsigned numbers.
                EXPECT_FALSE(value.is_number_unsigned());
                break;
            // A top-level string ends in StringQuoteClose and a top-level number never closes, so
            // what remains here is true, false, null or an object.
            case Kind::Closed: EXPECT_FALSE(value.is_string() || value.is_number()); break;
            // The kinds left over, from StartProperty to ValueScalar, all lie inside an object.
            default: EXPECT_TRUE(value.is_object());
            }
        }
    }
}

// A refused character leaves value and status as they were, but for a number, which keeps the
// digit that made it unreadable, and a member value, which drops the "," or "}".
TEST(JsonStreamParser, refusal_changes_nothing) {
    for (const auto& row : kTransitionCases) {
        SCOPED_TRACE(row.input);
        JsonStreamParser parser;
        const std::string_view text = row.input;
        for (std::size_t pos = 0; pos < text.size();) {
            // State is copied before the push because the parser changes it in place; afterwards
            // there would be nothing to compare with.
            const std::string status_before = parser.status().describe();
            const nlohmann::ordered_json value_before = parser.value();
            const std::string so_far_before(parser.status().value_so_far());
            const char32_t c = next_char(text, pos);
            // Accepted characters are of no interest here; the checks below run for refusals
            // alone.
            if (parser.push_char(c)) continue;
            EXPECT_EQ(parser.value(), value_before);
            // In 1.2.3 the 3 is refused while the collected text goes from "1.2." to "1.2.3". A
            // refused character that is no digit, such as the e of 1e5, is not kept and falls
            // under the other branch.
            if (parser.status().kind() == Kind::ScalarNumber && c >= U'0' && c <= U'9') {
                EXPECT_EQ(parser.status().value_so_far(), so_far_before + static_cast<char>(c));
            } else {
                EXPECT_EQ(parser.status().describe(), status_before);
            }
        }
    }
}

TEST(JsonStreamParser, member_text_grows_after_every_character) {
    JsonStreamParser parser;
    const std::string_view text = R"({"answer": "Hi)";
    const std::string_view opening = R"({"answer": ")";
    std::string expected;
    for (std::size_t pos = 0; pos < text.size();) {
        // True from the 13th byte on, which is the H after the opening quote of the member.
        const bool in_member = pos >= opening.size();
        // Must come before the push, where next_char moves pos on. Taking a single byte is enough
        // because the text is ASCII.
        if (in_member) expected += text[pos];
        ASSERT_TRUE(parser.push_char(next_char(text, pos)));
        if (in_member) {
            EXPECT_EQ(parser.value().at("answer"), expected);
        }
    }
    // Shows that both letters were really checked; if the opening did not fit the text, the loop
    // could pass without comparing anything.
    EXPECT_EQ(expected, "Hi");
}

TEST(JsonStreamParser, top_level_numbers_are_signed_integers_or_floats) {
    JsonStreamParser integer;
    feed(integer, "42");
    EXPECT_TRUE(integer.value().is_number_integer());
    // is_number_integer() accepts unsigned numbers too, so the signed type needs this second
    // check.
    EXPECT_FALSE(integer.value().is_number_unsigned());
    EXPECT_EQ(integer.value().get<std::int64_t>(), 42);

    // The dot makes the number a float even when its value is whole.
    JsonStreamParser fraction;
    feed(fraction, "2.0");
    EXPECT_TRUE(fraction.value().is_number_float());
}

TEST(JsonStreamParser, number_that_overflows_a_float_keeps_the_last_number) {
    JsonStreamParser parser;
    // 401 digits. The first 19 make 10^18, which still fits a signed 64-bit integer; the 20th, at
    // index 19, does not.
    const std::string digits = "1" + std::string(400, '0');
    const auto refusals = feed(parser, digits + ".5");
    // The integer text stops reading at its 20th digit; with the dot it reads as a float again,
    // but an infinite one, which is not taken.
    ASSERT_EQ(refusals.size(), digits.size() - 19);
    // Refusals start at index 19 and cover the other 382 digits, 401 less 19. The ".5" adds none,
    // although its float is not taken.
    EXPECT_EQ(refusals.front().index, 19u);
    // The value is still the last one that could be read, 10^18 from the first 19 digits.
    EXPECT_EQ(parser.value(), nlohmann::ordered_json(std::int64_t{1'000'000'000'000'000'000}));
}

TEST(JsonStreamParser, number_that_underflows_a_float_reads_as_zero) {
    JsonStreamParser parser;
    // The number is -1e-401, far below the smallest double. It is accepted without a refusal,
    // unlike the digits that overflow an integer.
    EXPECT_TRUE(feed(parser, "-0." + std::string(400, '0') + "1").empty());
    ASSERT_TRUE(parser.value().is_number_float());
    EXPECT_EQ(parser.value().get<double>(), 0.0);
    // Negative zero equals 0.0, so only the sign bit shows that the minus was kept.
    EXPECT_TRUE(std::signbit(parser.value().get<double>()));
}

TEST(JsonStreamParser, refuses_values_that_are_no_characters) {
    JsonStreamParser parser;
    feed(parser, R"({"answer": "a)");
    // A surrogate, which is half of a UTF-16 pair and no character by itself. The next value is
    // one past the last code point, 0x10FFFF, which is accepted.
    EXPECT_FALSE(parser.push_char(0xD800));
    EXPECT_FALSE(parser.push_char(0x110000));
    EXPECT_TRUE(parser.push_char(0x10FFFF));
    // The two refused values left nothing in the text; the accepted one follows the a as its four
    // UTF-8 bytes.
    EXPECT_EQ(parser.value().at("answer"), "a\xF4\x8F\xBF\xBF");
}

TEST(JsonStreamParser, keeps_reading_a_member_after_the_parser_is_moved) {
    JsonStreamParser parser;
    feed(parser, R"({"answer": "ab)");
    // The move comes while the string is still open, so the c that follows has to be appended to
    // the member inside the new object and not to anything left in the old one.
    JsonStreamParser moved = std::move(parser);
    feed(moved, "c\"}");
    EXPECT_EQ(moved.value(), nlohmann::ordered_json::parse(R"({"answer": "abc"})"));
    EXPECT_EQ(moved.status().kind(), Kind::Closed);
}

}  // namespace
}  // namespace json_stream_parser
