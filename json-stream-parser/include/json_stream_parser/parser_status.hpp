#pragma once
// Where a JsonStreamParser stands in its input.

#include <cstdint>
#include <string>
#include <string_view>

namespace json_stream_parser {

class JsonStreamParser;

// One status at a time, with the fields of that status only. Character lists are kept as their
// UTF-8 text; the buffers are reused from status to status so that feeding allocates nothing
// once they have grown.
class ParserStatus {
public:
    enum class Kind : std::uint8_t {
        Ready,             // nothing but white space read yet
        StringQuoteOpen,   // inside a top-level string
        StringQuoteClose,  // after the closing quote of a top-level string
        Scalar,            // inside a top-level true, false or null
        ScalarNumber,      // inside a top-level number (never left)
        StartProperty,     // after "{" or a member's ",", waiting for a key
        KeyQuoteOpen,      // inside a member key
        KeyQuoteClose,     // after the closing quote of a key
        Colon,             // after the ":" of a member
        ValueQuoteOpen,    // inside a member's string value
        ValueQuoteClose,   // after the closing quote of a member's string value
        ValueScalar,       // inside a member's non-string value
        Closed,            // after the object's "}", or a complete true, false or null
    };

    Kind kind() const noexcept { return kind_; }
    // Right after a backslash in StringQuoteOpen, KeyQuoteOpen or ValueQuoteOpen; false elsewhere.
    bool escaped() const noexcept { return escaped_; }
    // `key_so_far` in KeyQuoteOpen; `key` in KeyQuoteClose, Colon, ValueQuoteOpen, ValueScalar;
    // empty elsewhere.
    std::string_view key() const noexcept { return key_; }
    // In Scalar, ScalarNumber and ValueScalar; empty elsewhere.
    std::string_view value_so_far() const noexcept { return value_so_far_; }

    // The text form used in error messages, e.g. `StringQuoteOpen(false)` or
    // `KeyQuoteOpen {key_so_far: ['i', 'd'], escaped: false}`.
    // A list longer than 64 characters shows its first 64 and then `...`.
    std::string describe() const;

private:
    friend class JsonStreamParser;

    Kind kind_ = Kind::Ready;
    bool escaped_ = false;
    std::string key_;
    std::string value_so_far_;
};

// The variant name of a status kind, e.g. "ValueQuoteOpen".
std::string_view kind_name(ParserStatus::Kind kind) noexcept;

}  // namespace json_stream_parser
