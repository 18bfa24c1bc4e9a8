/*
 * Extracts answer text from the model's JSON and derives the id an answer is stored under. While
 * streaming, push_chunk feeds one long-lived parser and returns only the growth of the "answer"
 * member; answer_text_of reads a complete or broken-off text in one go with a parser of its own.
 * Both rely on the parser exposing a usable value before the JSON is closed.
 */
#include "routes/chat/answer_stream.hpp"

#include <cstdint>

#include <nlohmann/json.hpp>

#include "json_stream_parser/utf8.hpp"

namespace html_router::routes {

std::string AnswerStreamState::push_chunk(std::string_view piece) {
    for (std::size_t pos = 0; pos < piece.size();) (void)parser.push_char(json_stream_parser::next_char(piece, pos));
    const auto& value = parser.value();
    if (!value.is_object()) return {};
    auto member = value.find("answer");
    if (member == value.end() || !member->is_string()) return {};
    const auto& answer = member->get_ref<const std::string&>();
    // Nothing new to show, or a restarted text that is still shorter than what was sent. With
    // "Hel" sent and "Hello" parsed, the code below returns "lo".
    if (answer.size() <= sent_answer.size()) return {};
    // A repeated "answer" member restarts the text; the cut then may fall inside a character.
    std::size_t from = sent_answer.size();
    while (from < answer.size() && (static_cast<unsigned char>(answer[from]) & 0xC0) == 0x80) ++from;
    sent_answer = answer;
    return answer.substr(from);
}

namespace {

// The parser keeps escapes as written, but an escaped quote as a bare one: quoting those again
// gives the member's JSON text back.
std::string read_escapes(const std::string& kept) {
    std::string quoted = "\"";
    for (char c : kept) {
        if (c == '"') quoted += '\\';
        quoted += c;
    }
    quoted += '"';
    // Exceptions are off, so bad JSON gives a discarded value and the kept text is returned
    // unchanged. This happens when the text breaks off after a lone backslash, which then escapes
    // the closing quote.
    auto text = nlohmann::json::parse(quoted, nullptr, false);
    return text.is_string() ? text.get<std::string>() : kept;
}

}  // namespace

std::string answer_text_of(std::string_view model_text) {
    auto start = model_text.find_first_not_of(" \n\t\r");
    // Prose is returned whole, leading whitespace included.
    if (start == std::string_view::npos || model_text[start] != '{') return std::string(model_text);
    json_stream_parser::JsonStreamParser parser;
    for (std::size_t pos = 0; pos < model_text.size();) (void)parser.push_char(json_stream_parser::next_char(model_text, pos));
    const auto& value = parser.value();
    auto member = value.is_object() ? value.find("answer") : value.end();
    if (member == value.end() || !member->is_string()) return {};
    return read_escapes(member->get_ref<const std::string&>());
}

namespace {

std::uint64_t fnv1a(std::string_view text, std::uint64_t hash) {
    for (unsigned char c : text) {
        hash ^= c;
        hash *= 0x100000001b3ULL;
    }
    return hash;
}

}  // namespace

// The id depends on the question id alone. Changing the prefix or the hashing would give answered
// questions a different id, and the already-answered check would no longer find their stored
// answers.
std::string answer_message_id(std::string_view question_id) {
    std::string input = "answer:";
    input += question_id;
    std::uint64_t high = fnv1a(input, 0xcbf29ce484222325ULL);
    // Seeding the second pass from the first makes the two halves differ over the same input.
    std::uint64_t low = fnv1a(input, high ^ 0x9e3779b97f4a7c15ULL);
    high = (high & ~0xF000ULL) | 0x8000ULL;                      // version 8
    low = (low & 0x3FFFFFFFFFFFFFFFULL) | 0x8000000000000000ULL;  // RFC 4122 variant
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    auto put = [&](std::uint64_t word, int from_nibble, int to_nibble) {
        // Nibble 0 is the leftmost: it is shifted by 60, nibble 15 by 0. Nibble 12 of the high
        // word is thus the version digit that opens the third group.
        for (int i = from_nibble; i < to_nibble; ++i) out += kHex[(word >> (60 - 4 * i)) & 0xF];
    };
    put(high, 0, 8), out += '-', put(high, 8, 12), out += '-', put(high, 12, 16), out += '-';
    put(low, 0, 4), out += '-', put(low, 4, 16);
    return out;
}

}  // namespace html_router::routes
