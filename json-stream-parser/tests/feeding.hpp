#pragma once
// Feeds UTF-8 text to a parser one character at a time, as the chat answer stream does.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "json_stream_parser/json_stream_parser.hpp"
#include "json_stream_parser/utf8.hpp"

namespace json_stream_parser::testing {

struct Refusal {
    std::size_t index;  // in characters, not bytes
    std::string message;
};

inline std::vector<Refusal> feed(JsonStreamParser& parser, std::string_view text) {
    std::vector<Refusal> refusals;
    std::size_t index = 0;
    for (std::size_t pos = 0; pos < text.size(); ++index) {
        if (auto result = parser.push_char(next_char(text, pos)); !result) {
            refusals.push_back({index, std::move(result.error())});
        }
    }
    return refusals;
}

inline std::vector<std::size_t> indices(const std::vector<Refusal>& refusals) {
    std::vector<std::size_t> out;
    for (const auto& refusal : refusals) out.push_back(refusal.index);
    return out;
}

// What the chat answer stream shows: the member "answer" when it is a string, else nothing.
inline std::string answer_text(const JsonStreamParser& parser) {
    const auto& value = parser.value();
    if (!value.is_object()) return {};
    const auto member = value.find("answer");
    if (member == value.end() || !member->is_string()) return {};
    return member->get<std::string>();
}

}  // namespace json_stream_parser::testing
