#pragma once
// A forgiving incremental parser for a JSON answer that is still arriving: fed one character at a
// time, it keeps a value that reflects everything read so far, so a member string can be read
// while it grows. It builds only one top-level object of strings and simple scalars, or one
// top-level string, number, true, false or null. Not thread-safe; one owner drives it in order.

#include <expected>
#include <string>

#include <nlohmann/json.hpp>

#include "json_stream_parser/member_scan.hpp"
#include "json_stream_parser/number_text.hpp"
#include "json_stream_parser/parser_status.hpp"

namespace json_stream_parser {

// Success, or the text of why the character was not taken.
using PushResult = std::expected<void, std::string>;

class JsonStreamParser {
public:
    JsonStreamParser();

    // A cached pointer into `value_` must not be shared by two parsers, so copies are refused.
    JsonStreamParser(const JsonStreamParser&) = delete;
    JsonStreamParser& operator=(const JsonStreamParser&) = delete;
    JsonStreamParser(JsonStreamParser&& other) noexcept;
    JsonStreamParser& operator=(JsonStreamParser&& other) noexcept;
    ~JsonStreamParser() = default;

    // Advances by one Unicode scalar value. On error `value()` and `status()` stay as they were,
    // but a top-level number keeps the digit that made it unreadable. A member's non-string value
    // that does not read at "," or "}" drops that character and goes on collecting.
    PushResult push_char(char32_t c) {
        // Nearly every character of an answer is a plain one inside the string being read; it
        // is taken here, inline in the caller's loop.
        if (open_text_ != nullptr && c < 0x80 && c != U'"' && c != U'\\' && !status_.escaped()) [[likely]] {
            open_text_->push_back(static_cast<char>(c));
            return {};
        }
        return push_other_char(c);
    }

    // Everything parsed so far; object members keep their insertion order. Valid between calls.
    const nlohmann::ordered_json& value() const noexcept { return value_; }
    const ParserStatus& status() const noexcept { return status_; }

private:
    using Kind = ParserStatus::Kind;

    PushResult push_other_char(char32_t c);
    PushResult on_ready(char32_t c);
    PushResult on_top_string(char32_t c);
    PushResult on_null_scalar(char32_t c);
    PushResult on_boolean_scalar(char32_t c);
    PushResult on_number(char32_t c);
    PushResult on_start_property(char32_t c);
    PushResult on_key(char32_t c);
    PushResult on_key_close(char32_t c);
    PushResult on_colon(char32_t c);
    PushResult on_member_string(char32_t c);
    PushResult on_member_string_close(char32_t c);
    PushResult on_member_scalar(char32_t c);
    PushResult skip_white_space(char32_t c) const;

    PushResult reread_number();
    PushResult end_member_scalar(Kind next);
    void enter(Kind kind);
    std::string invalid_character(char32_t c) const;

    nlohmann::ordered_json value_;
    ParserStatus status_;
    // The string that grows in StringQuoteOpen (the top-level value) or ValueQuoteOpen (the
    // member being written); null elsewhere. Strings of a JSON value live on the heap, so the
    // pointer survives moves of the parser and of the object's member list.
    std::string* open_text_ = nullptr;
    // The top-level number of ScalarNumber, kept digit by digit so that each digit costs the same
    // however long the number grows (`value_so_far` keeps its text).
    NumberText number_;
    std::uint8_t number_dots_ = 0;
    // The member value being collected in ValueScalar, and the reader's last refusal of it (the
    // buffer size it was given for): a "," or "}" that adds nothing is refused the same way.
    MemberScan member_scan_;
    std::string member_error_;
    std::size_t member_error_at_ = 0;
};

}  // namespace json_stream_parser
