// SurrealQL text notation of a value.
#include <fmt/format.h>

#include "platform/surreal/value.hpp"

namespace platform::surreal {

namespace {

// ASCII letters, digits and underscores only. A leading digit is allowed, so "1a" is plain while
// "12" is not.
bool is_plain_ident(std::string_view s) {
    if (s.empty()) return false;
    bool all_digits = true;
    for (char c : s) {
        bool digit = c >= '0' && c <= '9';
        bool ok = digit || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
        if (!ok) return false;
        all_digits = all_digits && digit;
    }
    return !all_digits;  // a digits-only key would read back as a number
}

void quote_text(std::string& out, std::string_view s) {
    // Like the database: double quotes when that spares escaping a single quote.
    char q = (s.find('\'') != std::string_view::npos && s.find('"') == std::string_view::npos) ? '"' : '\'';
    out += q;
    for (char c : s) {
        // Backslashes are doubled as well, or one in the text would read as the start of an
        // escape.
        if (c == q || c == '\\') out += '\\';
        out += c;
    }
    out += q;
}

// Declared ahead because the two functions call each other: a record id's key may be an array or
// object, which can hold further record ids.
void write_key_part(std::string& out, const Value& key);

// Appends to `out`, so nested values build one string without temporaries for each level. The
// chain of types has no final else: a new alternative of the variant would compile and write
// nothing until it gets a branch here.
void write(std::string& out, const Value& value) {
    value.visit(
        [&out](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, None>) {
                out += "NONE";
            } else if constexpr (std::is_same_v<T, Null>) {
                out += "NULL";
            } else if constexpr (std::is_same_v<T, bool>) {
                out += v ? "true" : "false";
            } else if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, std::uint64_t>) {
                out += fmt::format("{}", v);
            } else if constexpr (std::is_same_v<T, double>) {
                // The suffix keeps a whole float apart from an integer: 1.0 is written "1f", the
                // integer 1 as "1".
                out += fmt::format("{}f", v);
            } else if constexpr (std::is_same_v<T, std::string>) {
                quote_text(out, v);
            } else if constexpr (std::is_same_v<T, Bytes>) {
                out += "b\"";
                // Two digits for each byte, with a leading zero where needed, so the bytes 10 and
                // 255 give b"0AFF".
                for (unsigned char c : v.data) out += fmt::format("{:02X}", c);
                out += '"';
            } else if constexpr (std::is_same_v<T, Array>) {
                out += '[';
                for (std::size_t i = 0; i < v.size(); ++i) {
                    if (i) out += ", ";
                    write(out, v[i]);
                }
                out += ']';
            } else if constexpr (std::is_same_v<T, Object>) {
                // Returns early, as the general form would leave two spaces between the braces.
                if (v.empty()) {
                    out += "{}";
                    return;
                }
                out += "{ ";
                bool first = true;
                for (const auto& [k, item] : v) {
                    if (!first) out += ", ";
                    first = false;
                    // A key such as "12" or "first name" is quoted, while "name" stands bare.
                    if (is_plain_ident(k)) {
                        out += k;
                    } else {
                        quote_text(out, k);
                    }
                    out += ": ";
                    write(out, item);
                }
                out += " }";
            } else if constexpr (std::is_same_v<T, RecordId>) {
                if (is_plain_ident(v.table)) {
                    out += v.table;
                } else {
                    out += "\xE2\x9F\xA8" + v.table + "\xE2\x9F\xA9";
                }
                out += ':';
                write_key_part(out, *v.key);
            } else if constexpr (std::is_same_v<T, Datetime>) {
                out += "d'" + v.to_rfc3339() + "'";
            } else if constexpr (std::is_same_v<T, Uuid>) {
                out += "u'" + v.to_string() + "'";
            } else if constexpr (std::is_same_v<T, Decimal>) {
                out += v.text + "dec";
            } else if constexpr (std::is_same_v<T, Duration>) {
                out += v.to_string();
            } else if constexpr (std::is_same_v<T, Table>) {
                out += v.name;
            } else if constexpr (std::is_same_v<T, Tagged>) {
                // The tag's number comes first, then the inner value in its own notation.
                out += fmt::format("<tag {}> ", v.tag);
                write(out, *v.value);
            }
        });
}

// A text key is never put in quotes. One made only of digits gets the brackets, which keeps the
// text "42" apart from the integer 42, written bare by write.
void write_key_part(std::string& out, const Value& key) {
    if (const auto* text = key.as_text()) {
        if (is_plain_ident(*text)) {
            out += *text;
        } else {
            out += "\xE2\x9F\xA8" + *text + "\xE2\x9F\xA9";  // ⟨…⟩
        }
        return;
    }
    write(out, key);
}

}  // namespace

// The entry point to the recursive writer, which starts it on an empty string.
std::string to_surql(const Value& value) {
    std::string out;
    write(out, value);
    return out;
}

// The key alone, without the quotes, brackets or prefix of the notation: a UUID comes without its
// u'…'. The kind is lost, so the text "42" and the integer 42 give the same result. Kinds not
// listed here, such as arrays, fall back to the full notation.
std::string raw_key(const Value& key) {
    if (const auto* text = key.as_text()) return *text;
    if (const auto* i = key.get_if<std::int64_t>()) return fmt::format("{}", *i);
    if (const auto* u = key.get_if<std::uint64_t>()) return fmt::format("{}", *u);
    if (const auto* uuid = key.as_uuid()) return uuid->to_string();
    return to_surql(key);
}

}  // namespace platform::surreal
