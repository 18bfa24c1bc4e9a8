/*
 * Runs the state machine behind push_char: push_other_char picks a handler by status kind, and the
 * handler updates value_ and calls enter to move on. String values grow in place inside value_
 * through open_text_, while keys and scalar texts collect in the status buffers. A member appears
 * as null once its key closes, then becomes a growing string, or a parsed value when "," or "}"
 * ends it.
 */
#include "json_stream_parser/json_stream_parser.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <utility>

#include "character_text.hpp"
#include "value_debug_text.hpp"

namespace json_stream_parser {
namespace {

using nlohmann::ordered_json;

// Only these two: a tab or carriage return between tokens is refused.
constexpr bool is_white_space(char32_t c) noexcept { return c == U' ' || c == U'\n'; }
constexpr bool is_digit(char32_t c) noexcept { return c >= U'0' && c <= U'9'; }

// The reader's refusals quote the token they stopped at; a long token is cut here.
constexpr std::size_t kReaderErrorCharacters = 256;

// Buffers that live as long as the parser: keys and scalar texts rarely outgrow this.
constexpr std::size_t kBufferReserve = 64;

enum class StringStep { Continue, Closed };

// One character of a quoted text. Escapes stay as written, except that an escaped quote becomes
// a bare quote; `out` is null when there is nowhere to put the text.
StringStep step_string(bool& escaped, std::string* out, char32_t c) {
    if (escaped) {
        escaped = false;
        if (out == nullptr) return StringStep::Continue;
        if (c != U'"') out->push_back('\\');
        utf8::append(*out, c);
        return StringStep::Continue;
    }
    if (c == U'"') return StringStep::Closed;
    if (c == U'\\') {
        escaped = true;
    } else if (out != nullptr) {
        utf8::append(*out, c);
    }
    return StringStep::Continue;
}

}  // namespace

JsonStreamParser::JsonStreamParser() {
    status_.key_.reserve(kBufferReserve);
    status_.value_so_far_.reserve(kBufferReserve);
}

// open_text_ is nulled in the source because the string it points to now belongs to this parser;
// otherwise the source's fast path in push_char would go on appending to it.
JsonStreamParser::JsonStreamParser(JsonStreamParser&& other) noexcept
    : value_(std::move(other.value_)),
      status_(std::move(other.status_)),
      open_text_(std::exchange(other.open_text_, nullptr)),
      number_(std::move(other.number_)),
      number_dots_(other.number_dots_),
      member_scan_(std::move(other.member_scan_)),
      member_error_(std::move(other.member_error_)),
      member_error_at_(other.member_error_at_) {}

JsonStreamParser& JsonStreamParser::operator=(JsonStreamParser&& other) noexcept {
    value_ = std::move(other.value_);
    status_ = std::move(other.status_);
    open_text_ = std::exchange(other.open_text_, nullptr);
    number_ = std::move(other.number_);
    number_dots_ = other.number_dots_;
    member_scan_ = std::move(other.member_scan_);
    member_error_ = std::move(other.member_error_);
    member_error_at_ = other.member_error_at_;
    return *this;
}

// Takes what the inline path leaves: quotes, backslashes, the character after a backslash,
// non-ASCII characters, and whatever arrives while no string value is open. Code points that are
// no scalar value are refused before any state changes.
PushResult JsonStreamParser::push_other_char(char32_t c) {
    if (!is_scalar_value(c)) return std::unexpected(invalid_character(c));
    switch (status_.kind_) {
    case Kind::ValueQuoteOpen: return on_member_string(c);
    case Kind::Ready: return on_ready(c);
    case Kind::StringQuoteOpen: return on_top_string(c);
    // One status serves all three words; value_ tells them apart, since on_ready stores a boolean
    // at `t` or `f` but leaves the initial null at `n`.
    case Kind::Scalar: return value_.is_null() ? on_null_scalar(c) : on_boolean_scalar(c);
    case Kind::ScalarNumber: return on_number(c);
    case Kind::StartProperty: return on_start_property(c);
    case Kind::KeyQuoteOpen: return on_key(c);
    case Kind::KeyQuoteClose: return on_key_close(c);
    case Kind::Colon: return on_colon(c);
    case Kind::ValueQuoteClose: return on_member_string_close(c);
    case Kind::ValueScalar: return on_member_scalar(c);
    case Kind::StringQuoteClose:
    case Kind::Closed: return skip_white_space(c);
    }
    return skip_white_space(c);
}

// Wipes the collected text and the scan, so callers append a scalar's first character after this
// call, and use the key before entering a kind that drops it. open_text_ and number_ are left
// alone; the callers keep those in step.
void JsonStreamParser::enter(Kind kind) {
    status_.kind_ = kind;
    status_.escaped_ = false;
    status_.value_so_far_.clear();
    member_scan_.clear();
    member_error_.clear();
    switch (kind) {
    case Kind::KeyQuoteClose:
    case Kind::Colon:
    case Kind::ValueQuoteOpen:
    case Kind::ValueScalar: break;  // these carry the key on
    default: status_.key_.clear();
    }
}

PushResult JsonStreamParser::on_ready(char32_t c) {
    switch (c) {
    case U'"':
        // The value must be a string before get_ref is called, which throws on another type.
        value_ = "";
        open_text_ = &value_.get_ref<std::string&>();
        enter(Kind::StringQuoteOpen);
        return {};
    case U'{':
        value_ = ordered_json::object();
        enter(Kind::StartProperty);
        return {};
    case U'-':
        // A lone minus already shows as 0; the first digit replaces it.
        value_ = std::int64_t{0};
        enter(Kind::ScalarNumber);
        status_.value_so_far_ = "-";
        number_.set_negative();
        return {};
    case U't':
    case U'f':
        // The first letter decides the value, so true or false is visible before the word is
        // complete.
        value_ = c == U't';
        [[fallthrough]];
    case U'n':
        enter(Kind::Scalar);
        utf8::append(status_.value_so_far_, c);
        return {};
    default:
        if (is_digit(c)) {
            value_ = std::int64_t{c - U'0'};
            enter(Kind::ScalarNumber);
            utf8::append(status_.value_so_far_, c);
            number_.push_digit(static_cast<char>(c));
            return {};
        }
        return skip_white_space(c);
    }
}

PushResult JsonStreamParser::on_top_string(char32_t c) {
    if (step_string(status_.escaped_, open_text_, c) == StringStep::Closed) {
        // Must be dropped when the string closes: push_char's fast path tests this pointer, not
        // the status kind, and would append later characters to the finished string.
        open_text_ = nullptr;
        enter(Kind::StringQuoteClose);
    }
    return {};
}

PushResult JsonStreamParser::on_null_scalar(char32_t c) {
    std::string& so_far = status_.value_so_far_;
    if (c == U'u') {
        if (so_far == "n") so_far += 'u';
        return {};
    }
    if (c == U'l') {
        // The two `l`s are told apart by what came before: after "nu" the letter is collected,
        // after "nul" it completes the word. value_ is already null, so nothing is stored.
        if (so_far == "nu") {
            so_far += 'l';
        } else if (so_far == "nul") {
            enter(Kind::Closed);
        }
        return {};
    }
    return skip_white_space(c);
}

PushResult JsonStreamParser::on_boolean_scalar(char32_t c) {
    // Letters of the other word are refused; letters of this word are taken only in their place.
    static constexpr std::string_view kTrue = "true";
    static constexpr std::string_view kFalse = "false";
    // Both words end in `e` and hold no other, so one test closes either; value_ was set at the
    // first letter.
    if (c == U'e') {
        enter(Kind::Closed);
        return {};
    }
    const std::string_view word = value_.get<bool>() ? kTrue : kFalse;
    // Neither word repeats a letter, so find gives the letter's only place: `u` in "true" is at 2
    // and is added only after "tr". Without the range test the cast could turn another character
    // into a letter, as U+0172 into `r`.
    const std::size_t at = c < 0x80 ? word.find(static_cast<char>(c)) : std::string_view::npos;
    if (at == std::string_view::npos || at == 0) return skip_white_space(c);
    std::string& so_far = status_.value_so_far_;
    if (so_far == word.substr(0, at)) so_far += static_cast<char>(c);
    return {};
}

PushResult JsonStreamParser::on_number(char32_t c) {
    if (c == U'.') {
        status_.value_so_far_ += '.';
        // Only none, one or more than one matters, so the count stops at 2 and cannot wrap. The
        // dot itself causes no reread: "12." still shows 12, and "12.5" becomes a double at the 5.
        if (number_dots_ < 2) ++number_dots_;
        number_.mark_fraction();
        return {};
    }
    if (!is_digit(c)) return skip_white_space(c);
    status_.value_so_far_ += static_cast<char>(c);
    number_.push_digit(static_cast<char>(c));
    return reread_number();
}

// The whole text read as one number, as from_chars reads it, from what number_ keeps of it.
PushResult JsonStreamParser::reread_number() {
    // One dot reads as a double, none as a 64-bit integer, and more fall through to the error. For
    // "-0.05" number_ keeps the digit 5 with scale -2, which reads as -5e-2.
    if (number_dots_ == 1) {
        const auto reading = number_.as_double();
        // Overflow keeps the last number; underflow reads as a zero of the same sign.
        if (reading.range == NumberText::Range::Finite) value_ = reading.value;
        if (reading.range == NumberText::Range::Underflow) value_ = status_.value_so_far_.front() == '-' ? -0.0 : 0.0;
        return {};
    }
    if (number_dots_ == 0) {
        // 9223372036854775807 still fits; with a last digit of 8 it does not, and value_ stays at
        // the 18-digit number read before. A dot and a further digit make the text readable again,
        // as a double.
        if (const auto number = number_.as_integer()) {
            value_ = *number;
            return {};
        }
    }
    return std::unexpected("Invalid number " + shortened(status_.value_so_far_));
}

PushResult JsonStreamParser::on_start_property(char32_t c) {
    if (c != U'"') return skip_white_space(c);
    enter(Kind::KeyQuoteOpen);
    return {};
}

// The member is stored as soon as its key closes, so value() shows it as null until its value
// starts or is parsed; a repeated key loses its old value here.
PushResult JsonStreamParser::on_key(char32_t c) {
    if (step_string(status_.escaped_, &status_.key_, c) == StringStep::Closed) {
        // Assigning through operator[] keeps a repeated key in its first place.
        value_[status_.key_] = nullptr;
        enter(Kind::KeyQuoteClose);
    }
    return {};
}

PushResult JsonStreamParser::on_key_close(char32_t c) {
    if (c != U':') return skip_white_space(c);
    enter(Kind::Colon);
    return {};
}

PushResult JsonStreamParser::on_colon(char32_t c) {
    if (is_white_space(c)) return {};
    if (c == U'"') {
        ordered_json& member = value_[status_.key_];
        member = "";
        open_text_ = &member.get_ref<std::string&>();
        enter(Kind::ValueQuoteOpen);
        return {};
    }
    // Whatever is not a quote, space or newline starts a scalar text, brackets included; whether
    // it is a value is settled in end_member_scalar.
    enter(Kind::ValueScalar);
    utf8::append(status_.value_so_far_, c);
    // The scan must see the same characters as value_so_far_, in the same order, and after enter
    // has cleared both.
    member_scan_.push(c);
    return {};
}

PushResult JsonStreamParser::on_member_string(char32_t c) {
    // The pointer is null in this status after the parser has been moved from; a plain character
    // is then refused rather than silently lost.
    if (!status_.escaped_ && open_text_ == nullptr && c != U'"' && c != U'\\') {
        return std::unexpected("Invalid value type for key " + shortened(status_.key_));
    }
    if (step_string(status_.escaped_, open_text_, c) == StringStep::Closed) {
        open_text_ = nullptr;
        enter(Kind::ValueQuoteClose);
    }
    return {};
}

PushResult JsonStreamParser::on_member_string_close(char32_t c) {
    if (c == U',') {
        enter(Kind::StartProperty);
        return {};
    }
    if (c == U'}') {
        enter(Kind::Closed);
        return {};
    }
    return skip_white_space(c);
}

PushResult JsonStreamParser::on_member_scalar(char32_t c) {
    if (c == U',') return end_member_scalar(Kind::StartProperty);
    if (c == U'}') return end_member_scalar(Kind::Closed);
    utf8::append(status_.value_so_far_, c);
    member_scan_.push(c);
    return {};
}

// The reader is given the text only when the scan finds it may read, and never twice the same
// text; otherwise the refusal is the reader's last one, or says what the scan found.
PushResult JsonStreamParser::end_member_scalar(Kind next) {
    const std::string& text = status_.value_so_far_;
    auto refusal = [this](std::string_view reason) {
        return std::unexpected("Invalid value for key " + shortened(status_.key_) + ": " + std::string(reason));
    };
    // The text only grows while it is collected, so an equal size means the same text and no copy
    // is needed to compare. With "tru" a second "," repeats the stored refusal; once `e` arrives
    // the size is 4 and the reader is asked again.
    const bool asked = !member_error_.empty() && member_error_at_ == text.size();
    if (!member_scan_.may_read() || asked) {
        if (!member_error_.empty()) return refusal(member_error_);
        return refusal(member_scan_.dead() ? "not a JSON value" : "the JSON value is not complete");
    }
    // Parsed into a local, so a refusal leaves the member as the null that on_key stored.
    ordered_json member;
    try {
        member = ordered_json::parse(text);
    } catch (const nlohmann::json::exception& error) {
        // A refusal before the end of the text stays whatever follows it.
        if (const auto* parse = dynamic_cast<const nlohmann::json::parse_error*>(&error); parse && parse->byte < text.size())
            member_scan_.mark_dead();
        member_error_ = shortened(error.what(), kReaderErrorCharacters);
        member_error_at_ = text.size();
        return refusal(member_error_);
    }
    // Stored before enter, which clears the key for both possible next kinds.
    value_[status_.key_] = std::move(member);
    enter(next);
    return {};
}

// The common last resort of the handlers: white space passes without effect, and anything else is
// refused with the state it met. Being const, it cannot alter the parser on either path.
PushResult JsonStreamParser::skip_white_space(char32_t c) const {
    if (is_white_space(c)) return {};
    return std::unexpected(invalid_character(c));
}

std::string JsonStreamParser::invalid_character(char32_t c) const {
    return "Invalid character " + character_text(c) + " status: " + status_.describe() +
           " value: " + value_debug_text(value_);
}

}  // namespace json_stream_parser
