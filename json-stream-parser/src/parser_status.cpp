/*
 * Builds the text by which error messages name the parser's state. kind_name turns a kind into its
 * bare name, and describe starts from that name and appends the fields that matter in that kind.
 * Collected characters go through character_list_text, so a key "ab" shows as ['a', 'b']. Neither
 * switch has a default, so a compiler that checks enum switches can point out a kind left out.
 */
#include "json_stream_parser/parser_status.hpp"

#include "character_text.hpp"

namespace json_stream_parser {
namespace {

const char* bool_text(bool b) { return b ? "true" : "false"; }

}  // namespace

std::string_view kind_name(ParserStatus::Kind kind) noexcept {
    using Kind = ParserStatus::Kind;
    switch (kind) {
    case Kind::Ready: return "Ready";
    case Kind::StringQuoteOpen: return "StringQuoteOpen";
    case Kind::StringQuoteClose: return "StringQuoteClose";
    case Kind::Scalar: return "Scalar";
    case Kind::ScalarNumber: return "ScalarNumber";
    case Kind::StartProperty: return "StartProperty";
    case Kind::KeyQuoteOpen: return "KeyQuoteOpen";
    case Kind::KeyQuoteClose: return "KeyQuoteClose";
    case Kind::Colon: return "Colon";
    case Kind::ValueQuoteOpen: return "ValueQuoteOpen";
    case Kind::ValueQuoteClose: return "ValueQuoteClose";
    case Kind::ValueScalar: return "ValueScalar";
    case Kind::Closed: return "Closed";
    }
    // Reached only when the value matches none of the cases above, such as a number cast to Kind;
    // the result is still printable.
    return "Unknown";
}

std::string ParserStatus::describe() const {
    std::string out(kind_name(kind_));
    switch (kind_) {
    case Kind::StringQuoteOpen:
        out += '(';
        out += bool_text(escaped_);
        out += ')';
        break;
    case Kind::Scalar:
    case Kind::ScalarNumber:
        out += " {value_so_far: " + character_list_text(value_so_far_) + '}';
        break;
    // The same key_ is labelled key_so_far here because its closing quote has not arrived; from
    // KeyQuoteClose on it is labelled key.
    case Kind::KeyQuoteOpen:
        out += " {key_so_far: " + character_list_text(key_) + ", escaped: " + bool_text(escaped_) + '}';
        break;
    case Kind::KeyQuoteClose:
    case Kind::Colon:
        out += " {key: " + character_list_text(key_) + '}';
        break;
    case Kind::ValueQuoteOpen:
        out += " {key: " + character_list_text(key_) + ", escaped: " + bool_text(escaped_) + '}';
        break;
    case Kind::ValueScalar:
        out += " {key: " + character_list_text(key_) + ", value_so_far: " +
               character_list_text(value_so_far_) + '}';
        break;
    case Kind::Ready:
    case Kind::StringQuoteClose:
    case Kind::StartProperty:
    case Kind::ValueQuoteClose:
    case Kind::Closed:
        break;
    }
    return out;
}

}  // namespace json_stream_parser
