// Whatever prefix of a well-formed answer has arrived, the answer text shown is a prefix of the
// final one: the page only ever appends what the parser exposes.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "feeding.hpp"

namespace json_stream_parser {
namespace {

using nlohmann::ordered_json;
using testing::answer_text;

// The answer text as the parser keeps it: escapes as written, but an escaped quote bare.
std::string as_kept(const std::string& text) {
    // Lets the library do the escaping and then undoes it for quotes alone. A text of a, quote,
    // newline is written as "a\"\n" and kept as a"\n, with the backslash and n as two characters.
    const std::string written = ordered_json(text).dump();
    std::string kept;
    // Starting at 1 and stopping before the last byte leaves out the quotes that dump() puts
    // around the text.
    for (std::size_t i = 1; i + 1 < written.size(); ++i) {
        if (written[i] == '\\' && written[i + 1] == '"') {
            kept += '"';
            ++i;
        } else if (written[i] == '\\') {
            kept += written.substr(i, 2);
            ++i;
        } else {
            kept += written[i];
        }
    }
    return kept;
}

// An answer as it arrives, and the text the parser must show for it at the end.
struct Answer {
    std::string json;
    std::string final_text;
};

std::vector<Answer> well_formed_answers() {
    std::vector<Answer> answers = {
        {R"({"answer": "Hello, world", "references": []})", "Hello, world"},
        {R"({"answer":"Line one\nLine \"two\" {with} [brackets], commas","references":[{"reference":"a"},{"reference":"b"}]})",
         R"(Line one\nLine "two" {with} [brackets], commas)"},
        {"{\n  \"answer\" : \"caf\xC3\xA9 \xF0\x9F\x98\x80 \\u00e9 back\\\\slash\",\n  \"references\": [\n  ]\n}",
         "caf\xC3\xA9 \xF0\x9F\x98\x80 \\u00e9 back\\\\slash"},
        {R"({"confidence": 0.9, "count": 3, "answer": "after scalars"})", "after scalars"},
        {R"({"answer": ""})", ""},
    };
    // Random texts over an alphabet full of characters that JSON escapes or that look like syntax.
    const std::vector<std::string> alphabet = {"a", "b", " ", ",", "}", "{", "]", "[", ":", "\"", "\\", "\n",
                                               "\t", "\r", "/", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"};
    // The fixed seed repeats the same texts on every run of a build, so a failure can be
    // reproduced; the distributions may give other texts with another standard library.
    std::mt19937 random(20240607);
    for (int n = 0; n < 60; ++n) {
        std::string text;
        const auto length = std::uniform_int_distribution<int>(0, 40)(random);
        for (int i = 0; i < length; ++i) {
            text += alphabet[std::uniform_int_distribution<std::size_t>(0, alphabet.size() - 1)(random)];
        }
        ordered_json answer;
        // A third of the answers get a number member first, so that "answer" is not the first key.
        if (n % 3 == 1) answer["n"] = n;
        answer["answer"] = text;
        answer["references"] = ordered_json::array({{{"reference", "id-" + std::to_string(n)}}});
        // Even n gives compact JSON, odd n an indented one with newlines and spaces between the
        // tokens.
        answers.push_back({answer.dump(n % 2 == 0 ? -1 : 2), as_kept(text)});
    }
    return answers;
}

std::vector<char32_t> characters(std::string_view text) {
    std::vector<char32_t> chars;
    // next_char moves pos past the character it returns, which is why the loop has no step of its
    // own.
    for (std::size_t pos = 0; pos < text.size();) chars.push_back(next_char(text, pos));
    return chars;
}

TEST(JsonStreamParser, answer_of_every_prefix_is_a_prefix_of_the_final_answer) {
    for (const auto& answer : well_formed_answers()) {
        SCOPED_TRACE(answer.json);
        const auto chars = characters(answer.json);
        JsonStreamParser whole;
        for (char32_t c : chars) (void)whole.push_char(c);
        const std::string final_text = answer_text(whole);
        // Without this check, a parser that showed nothing at all would pass the prefix checks
        // below.
        ASSERT_EQ(final_text, answer.final_text);

        std::string previous;
        // Runs from the empty input up to the whole answer, with a new parser for each length.
        // Lengths count characters, so no prefix ends inside a UTF-8 sequence.
        for (std::size_t length = 0; length <= chars.size(); ++length) {
            JsonStreamParser parser;
            for (std::size_t i = 0; i < length; ++i) (void)parser.push_char(chars[i]);
            const std::string shown = answer_text(parser);
            ASSERT_TRUE(final_text.starts_with(shown)) << "after " << length << " characters: " << shown;
            // Being a prefix of the final text does not rule out shrinking from one character to
            // the next; this does.
            ASSERT_TRUE(shown.starts_with(previous)) << "after " << length << " characters: " << shown;
            previous = shown;
        }
    }
}

}  // namespace
}  // namespace json_stream_parser
