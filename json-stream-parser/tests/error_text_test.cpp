/*
 * Fixes the exact wording of refusals and of status descriptions. Two tables pair an input with
 * its expected text; a fresh parser is fed each input through feed, and then either the last
 * refusal or status().describe() is compared. Further tests use very long and very deep input to
 * check that the texts stay short.
 */
#include <gtest/gtest.h>

#include <string>

#include "feeding.hpp"

namespace json_stream_parser {
namespace {

using testing::feed;

struct ErrorCase {
    const char* input;  // the last character is the one refused
    std::string message;
};

// What the JSON reader says of a text, since that text is part of the message.
std::string reader_error(const char* text) {
    // Taking the library's own wording keeps the table valid when that wording changes. Should the
    // text parse after all, the "(reads as ...)" result matches no message and shows in the
    // failure what was read.
    try {
        const auto value = nlohmann::ordered_json::parse(text);
        return "(reads as " + value.dump() + ")";
    } catch (const nlohmann::json::exception& error) {
        return error.what();
    }
}

// Built before main() runs, since the messages are strings and one row calls reader_error.
const ErrorCase kErrorCases[] = {
    {"x", "Invalid character x status: Ready value: Null"},
    {"{}", "Invalid character } status: StartProperty value: Object {}"},
    {R"("a"x)", R"(Invalid character x status: StringQuoteClose value: String("a"))"},
    {"tx", "Invalid character x status: Scalar {value_so_far: ['t']} value: Bool(true)"},
    {"nx", "Invalid character x status: Scalar {value_so_far: ['n']} value: Null"},
    {"nullx", "Invalid character x status: Closed value: Null"},
    {"1.5x", "Invalid character x status: ScalarNumber {value_so_far: ['1', '.', '5']} value: Number(1.5)"},
    {R"({"a": 1,"b"x)",
     R"(Invalid character x status: KeyQuoteClose {key: ['b']} value: Object {"a": Number(1), "b": Null})"},
    {"{\"a\": \"x\"\t",
     "Invalid character \t status: ValueQuoteClose value: Object {\"a\": String(\"x\")}"},
    {"{\"\xC3\xA9\"\xE2\x82\xAC",
     "Invalid character \xE2\x82\xAC status: KeyQuoteClose {key: ['\xC3\xA9']} value: Object {\"\xC3\xA9\": Null}"},
    {"1.2.3", "Invalid number 1.2.3"},
    {"99999999999999999999", "Invalid number 99999999999999999999"},
    // The reader is asked only about a text that may be whole; of one still open the scan speaks.
    {R"({"a": {,)", "Invalid value for key a: the JSON value is not complete"},
    {R"({"list": [1, 2,)", "Invalid value for key list: the JSON value is not complete"},
    {R"({"list": [1, 2]})", "Invalid value for key list: " + reader_error("[1 2]")},
    {R"({"list": [1] 2,)", "Invalid value for key list: not a JSON value"},
};

TEST(JsonStreamParser, error_texts_name_character_status_and_value) {
    for (const auto& row : kErrorCases) {
        SCOPED_TRACE(row.input);
        JsonStreamParser parser;
        const auto refusals = feed(parser, row.input);
        ASSERT_FALSE(refusals.empty());
        // Earlier characters of a row may be refused too: {"list": [1, 2]} is refused at the comma
        // and again at the closing brace, and the message compared is that of the brace.
        EXPECT_EQ(refusals.back().message, row.message);
    }
}

TEST(JsonStreamParser, error_keeps_long_values_short) {
    JsonStreamParser parser;
    feed(parser, R"({"answer": ")" + std::string(100'000, 'a') + "\"}");
    const auto refused = parser.push_char(U'x');
    ASSERT_FALSE(refused);
    // The limit of 400 leaves room for the fixed words around the shortened value, yet is far
    // below the 100,000 characters of the answer.
    EXPECT_LT(refused.error().size(), 400u);
    EXPECT_TRUE(refused.error().starts_with(R"(Invalid character x status: Closed value: Object {"answer": String("aaa)"));
    EXPECT_TRUE(refused.error().ends_with("..."));
}

TEST(JsonStreamParser, error_keeps_deeply_nested_members_short) {
    JsonStreamParser parser;
    const std::string nested = std::string(10'000, '[') + std::string(10'000, ']');
    // The comma ends the member, so the 10,000 nested arrays are accepted as its value and the x
    // then meets a parser waiting for a key.
    ASSERT_TRUE(feed(parser, R"({"a": )" + nested + ",").empty());
    const auto refused = parser.push_char(U'x');
    ASSERT_FALSE(refused);
    EXPECT_LT(refused.error().size(), 400u);
    EXPECT_TRUE(refused.error().ends_with("..."));
}

// An input and the description of the status it leads to. The input is a C string, so it cannot
// contain a zero byte.
struct DescribeCase {
    const char* input;
    const char* text;
};

const DescribeCase kDescribeCases[] = {
    {"", "Ready"},
    {"\"", "StringQuoteOpen(false)"},
    {"\"\\", "StringQuoteOpen(true)"},
    {"\"a\"", "StringQuoteClose"},
    {"n", "Scalar {value_so_far: ['n']}"},
    {"-1", "ScalarNumber {value_so_far: ['-', '1']}"},
    {"{", "StartProperty"},
    {R"({"ab)", "KeyQuoteOpen {key_so_far: ['a', 'b'], escaped: false}"},
    {R"({"a\)", "KeyQuoteOpen {key_so_far: ['a'], escaped: true}"},
    {R"({"a")", "KeyQuoteClose {key: ['a']}"},
    {R"({"a":)", "Colon {key: ['a']}"},
    {R"({"a":")", "ValueQuoteOpen {key: ['a'], escaped: false}"},
    {R"({"a":"x")", "ValueQuoteClose"},
    {R"({"a":1)", "ValueScalar {key: ['a'], value_so_far: ['1']}"},
    {R"({"a":"x"})", "Closed"},
    {"{\"'\n\xC3\xA9\\\\\x01", R"(KeyQuoteOpen {key_so_far: ['\'', '\n', 'é', '\\', '\\', '\u{1}'], escaped: false})"},
    {"{\"\xC2\x85\x7F", R"(KeyQuoteOpen {key_so_far: ['\u{85}', '\u{7f}'], escaped: false})"},  // C1 as C0
};

TEST(ParserStatus, a_long_list_shows_its_first_characters) {
    JsonStreamParser parser;
    feed(parser, "{\"" + std::string(100, 'k') + "\"");
    std::string shown;
    // 64 of the 100 characters are listed; the separator after the last of them stands before the
    // "...".
    for (int i = 0; i < 64; ++i) shown += "'k', ";
    EXPECT_EQ(parser.status().describe(), "KeyQuoteClose {key: [" + shown + "...]}");
}

TEST(ParserStatus, describes_variant_and_fields) {
    for (const auto& row : kDescribeCases) {
        SCOPED_TRACE(row.input);
        JsonStreamParser parser;
        feed(parser, row.input);
        EXPECT_EQ(parser.status().describe(), row.text);
    }
}

}  // namespace
}  // namespace json_stream_parser
