// Answers made to cost: each character of a long key, number or member value costs the same,
// which shows as refusals whose texts stay short however long the input grows, and as numbers
// and member values read exactly as the whole text reads.

#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <random>
#include <string>

#include "feeding.hpp"

namespace json_stream_parser {
namespace {

using testing::feed;

struct CostlyCase {
    const char* name;
    std::string input;
    std::size_t refusals;  // how many characters are refused
};

std::string repeated(std::string_view piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

TEST(LinearWork, refusals_of_long_inputs_stay_short) {
    const std::string key(40'000, 'k');
    const CostlyCase cases[] = {
        {"long key then refused characters", "{\"" + key + "\"" + std::string(40'000, 'x'), 40'000},
        {"long key named by member refusals", "{\"" + key + "\": x" + repeated(",x", 20'000), 20'000},
        {"unfinished string in a member", "{\"k\": [\"" + repeated("a,", 20'000), 20'000},
        {"member text refused early", "{\"k\": [x" + repeated(" ,", 20'000), 20'000},
        {"long top-level number", std::string(40'000, '9'), 40'000 - 18},
        {"top-level number with two dots", "1.2." + std::string(40'000, '5'), 40'000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        JsonStreamParser parser;
        const auto refusals = feed(parser, c.input);
        EXPECT_EQ(refusals.size(), c.refusals);
        std::size_t longest = 0;
        for (const auto& refusal : refusals) longest = std::max(longest, refusal.message.size());
        EXPECT_LT(longest, 1'000u) << refusals.back().message.substr(0, 200);
    }
}

// What the Part's rule makes of a whole top-level number text: the value from_chars gives.
nlohmann::ordered_json read_whole(const std::string& text, const nlohmann::ordered_json& before) {
    const char* end = text.data() + text.size();
    if (text.find('.') != std::string::npos) {
        double number = 0;
        const auto [stop, error] = std::from_chars(text.data(), end, number);
        if (stop == end && error == std::errc{}) return number;
        const auto first = text.find_first_of("123456789");
        const bool at_least_one = first != std::string::npos && first < text.find('.');
        if (stop == end && error == std::errc::result_out_of_range && !at_least_one) return text[0] == '-' ? -0.0 : 0.0;
        return before;
    }
    std::int64_t number = 0;
    const auto [stop, error] = std::from_chars(text.data(), end, number);
    return stop == end && error == std::errc{} ? nlohmann::ordered_json(number) : before;
}

TEST(LinearWork, a_long_number_reads_as_its_whole_text) {
    std::mt19937 random(31);
    auto digits = [&](std::size_t n, char first = 0) {
        std::string out;
        for (std::size_t i = 0; i < n; ++i) out += static_cast<char>('0' + std::uniform_int_distribution<int>(0, 9)(random));
        if (first && !out.empty()) out[0] = first;
        return out;
    };
    const std::string texts[] = {
        "0." + std::string(900, '0') + "17",
        "-0." + std::string(400, '0') + "25",
        "1." + digits(3'000),
        digits(308, '1') + "." + digits(2'000),
        digits(309, '1') + "." + digits(10),
        "17976931348623157" + std::string(292, '0') + ".5",
        // Halfway between two doubles, then a nonzero digit far beyond the kept digits.
        "9007199254740993." + std::string(1'000, '0') + "1",
        "9007199254740993." + std::string(1'000, '0'),
        "-" + std::string(30, '0') + "42",
        "00000000000000000000000000000123.5",
        "0." + std::string(500, '0'),
        "-.5",
    };
    for (const auto& text : texts) {
        SCOPED_TRACE(text.substr(0, 40));
        JsonStreamParser parser;
        nlohmann::ordered_json expected;
        std::string so_far;
        for (char ch : text) {
            so_far += ch;
            (void)parser.push_char(static_cast<unsigned char>(ch));
            if (ch >= '0' && ch <= '9') expected = read_whole(so_far, expected);
            if (so_far.size() == 1 && ch == '-') expected = std::int64_t{0};
        }
        ASSERT_EQ(parser.value().type(), expected.type());
        if (expected.is_number_float()) {
            EXPECT_EQ(parser.value().get<double>(), expected.get<double>());
            EXPECT_EQ(std::signbit(parser.value().get<double>()), std::signbit(expected.get<double>()));
        } else {
            EXPECT_EQ(parser.value(), expected);
        }
    }
}

// A member value is set exactly when the JSON reader takes its collected text (commas and
// closing braces left out), at the first "," or "}" where it does.
TEST(LinearWork, a_member_value_is_set_when_the_reader_takes_it) {
    struct MemberCase {
        std::string value;  // as written after "n": in the answer
        bool set;
    };
    const MemberCase cases[] = {
        {"12", true},
        {"[\"a,b\"]", true},  // the comma inside goes: ["ab"]
        {"[ " + std::string(5'000, ' ') + "1 ]", true},
        {std::string(400, '1'), false},  // overflows a double
        {std::string(400, '1') + "e-400", true},
        {"1e309", false},
        {"1e-400", true},
        {"-0.0", true},
        {"[1e999]", false},
        {"[\"\\u00e9\"]", true},
        {"[\"\\ud800\"]", false},
        {"tru", false},
        {"[tru]  ", false},
        {"01", false},
        {"-", false},
        {"1.", false},
        {"[[[[]]]]", true},
        {"[1] 2", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.substr(0, 40));
        JsonStreamParser parser;
        feed(parser, "{\"n\": " + c.value + ",\"answer\": \"yes\"}");
        std::string kept;
        for (char ch : c.value)
            if (ch != ',' && ch != '}') kept += ch;
        const auto read = nlohmann::ordered_json::parse(kept, nullptr, false);
        EXPECT_EQ(!read.is_discarded(), c.set) << "the reader's view of the case";
        if (c.set) {
            EXPECT_EQ(parser.value().value("n", nlohmann::ordered_json()), read);
            EXPECT_EQ(testing::answer_text(parser), "yes");
        } else {
            EXPECT_EQ(parser.status().kind(), ParserStatus::Kind::ValueScalar);
            EXPECT_TRUE(parser.value().at("n").is_null());
        }
    }
}

}  // namespace
}  // namespace json_stream_parser
