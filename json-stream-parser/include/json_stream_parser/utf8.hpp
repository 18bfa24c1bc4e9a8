#pragma once
// Reads UTF-8 text as the Unicode scalar values that JsonStreamParser::push_char takes, by the
// system's one decoder (platform/text/utf8.hpp).

#include <cstddef>
#include <string_view>

#include "platform/text/utf8.hpp"

namespace json_stream_parser {

using platform::text::utf8::kReplacementCharacter;

// The character that starts at `pos`, advancing `pos` past it; a byte that does not start a
// well-formed sequence reads as U+FFFD and `pos` moves by that one byte. Requires pos < text.size().
constexpr char32_t next_char(std::string_view text, std::size_t& pos) noexcept {
    return platform::text::utf8::decode_or_replacement(text, pos);
}

}  // namespace json_stream_parser
