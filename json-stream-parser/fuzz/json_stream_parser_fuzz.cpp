// Feeds arbitrary input to the parser and checks what must hold after every character: the value
// has the kind its status implies, and a refused character changes nothing (but for the two
// documented cases). Crashes, hangs and runaway memory are caught by libFuzzer itself.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "json_stream_parser/json_stream_parser.hpp"
#include "json_stream_parser/utf8.hpp"

namespace {

using json_stream_parser::JsonStreamParser;
using Kind = json_stream_parser::ParserStatus::Kind;

void check(bool condition) {
    if (!condition) std::abort();
}

// A cheap picture of the state, enough to see that a refused character changed it.
struct Fingerprint {
    Kind kind;
    bool escaped;
    std::size_t key_size;
    std::size_t so_far_size;
    nlohmann::ordered_json::value_t type;
    std::size_t value_size;

    bool operator==(const Fingerprint&) const = default;
};

Fingerprint fingerprint(const JsonStreamParser& parser) {
    const auto& value = parser.value();
    const auto& status = parser.status();
    const std::size_t size = value.is_string() ? value.get_ref<const std::string&>().size() : value.size();
    return {status.kind(), status.escaped(), status.key().size(), status.value_so_far().size(),
            value.type(), size};
}

void check_value_kind(const JsonStreamParser& parser) {
    const auto& value = parser.value();
    switch (parser.status().kind()) {
    case Kind::Ready: check(value.is_null()); break;
    case Kind::StringQuoteOpen:
    case Kind::StringQuoteClose: check(value.is_string()); break;
    case Kind::Scalar: check(value.is_null() || value.is_boolean()); break;
    case Kind::ScalarNumber: check(value.is_number_integer() || value.is_number_float()); break;
    case Kind::Closed: check(value.is_null() || value.is_boolean() || value.is_object()); break;
    default: check(value.is_object());
    }
    check(!value.is_array());
}

void feed(JsonStreamParser& parser, char32_t c) {
    const Fingerprint before = fingerprint(parser);
    const auto result = parser.push_char(c);
    check_value_kind(parser);
    if (result) return;
    check(!result.error().empty());
    Fingerprint expected = before;
    // A number keeps the digit that made it unreadable.
    if (before.kind == Kind::ScalarNumber && c >= U'0' && c <= U'9') ++expected.so_far_size;
    check(fingerprint(parser) == expected);
}

}  // namespace

// Input starting with 0xFF is read as raw 24-bit values (surrogates and values beyond U+10FFFF
// included); anything else as UTF-8 text.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    JsonStreamParser parser;
    if (size > 0 && data[0] == 0xFF) {
        for (std::size_t i = 1; i + 3 <= size; i += 3) {
            feed(parser, static_cast<char32_t>(data[i] | (data[i + 1] << 8) | (data[i + 2] << 16)));
        }
        return 0;
    }
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    for (std::size_t pos = 0; pos < text.size();) feed(parser, json_stream_parser::next_char(text, pos));
    return 0;
}
