/*
 * Serializes a Value to JSON text by recursive descent, appending to one shared string. dump()
 * picks the form by kind and calls itself for list items and map values, while dump_string()
 * writes both strings and map keys so they get the same escaping. A value that can't be expressed
 * stops the recursion, and the error passes up through each level to the caller.
 */
#include "json_dump.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "text.hpp"

namespace platform::jinja {

namespace {

void dump_string(std::string_view s, std::string& out) {
    out += '"';
    for (std::size_t i = 0; i < s.size();) {
        // The decoder takes i by reference and moves it past the bytes it read, which is why the
        // loop has no increment of its own.
        char32_t cp = utf8::decode_or_replacement(s, i);
        switch (cp) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '<': out += "\\u003c"; break;
            case '>': out += "\\u003e"; break;
            case '&': out += "\\u0026"; break;
            case '\'': out += "\\u0027"; break;
            default:
                if (cp < 0x20 || cp >= 0x7F) {
                    if (cp >= 0x10000) {
                        char32_t v = cp - 0x10000;
                        out += fmt::format("\\u{:04x}\\u{:04x}", 0xD800 + (v >> 10), 0xDC00 + (v & 0x3FF));
                    } else {
                        out += fmt::format("\\u{:04x}", static_cast<unsigned>(cp));
                    }
                } else {
                    out += static_cast<char>(cp);
                }
        }
    }
    out += '"';
}

// A negative indent selects the one-line form; zero or more puts each item on its own line, with
// zero adding line breaks but no spaces. level is the depth of the container being written: its
// items sit at level + 1 and its closing bracket at level. With indent 2, a top-level list puts
// two spaces before each item and none before the bracket.
CallResult<void> dump(const Value& v, int indent, int level, std::string& out) {
    // Call only when indent is not negative, since a negative product would turn into a huge count
    // in the cast.
    auto newline = [&](int lvl) {
        out += '\n';
        out.append(static_cast<std::size_t>(indent * lvl), ' ');
    };
    switch (v.kind()) {
        case Value::Kind::None: out += "null"; return {};
        case Value::Kind::Bool: out += v.as_bool() ? "true" : "false"; return {};
        case Value::Kind::Int: out += fmt::format_int(v.as_int()).c_str(); return {};
        case Value::Kind::Float: {
            double d = v.as_float();
            // Non-finite numbers are written as the bare words Python uses, which strict JSON
            // parsers reject.
            if (std::isnan(d)) out += "NaN";
            else if (std::isinf(d)) out += d > 0 ? "Infinity" : "-Infinity";
            else out += text::format_float(d);
            return {};
        }
        case Value::Kind::String: dump_string(v.as_string(), out); return {};
        case Value::Kind::List: {
            const auto& items = v.as_list();
            // Empty containers return early so that they stay on one line even when indenting.
            if (items.empty()) {
                out += "[]";
                return {};
            }
            out += '[';
            for (std::size_t i = 0; i < items.size(); ++i) {
                // The line break separates items when indenting, so the comma then carries no
                // trailing space.
                if (i) out += indent >= 0 ? "," : ", ";
                if (indent >= 0) newline(level + 1);
                if (auto r = dump(items[i], indent, level + 1, out); !r) return r;
            }
            if (indent >= 0) newline(level);
            out += ']';
            return {};
        }
        case Value::Kind::Map: {
            const auto& map = v.as_map();
            if (map.empty()) {
                out += "{}";
                return {};
            }
            // Sorts pointers to the entries, leaving the map in its own order and copying no
            // values. Keys compare byte by byte, so "B" comes before "a".
            std::vector<const std::pair<std::string, Value>*> entries;
            for (const auto& entry : map) entries.push_back(&entry);
            std::sort(entries.begin(), entries.end(), [](auto* a, auto* b) { return a->first < b->first; });
            out += '{';
            for (std::size_t i = 0; i < entries.size(); ++i) {
                if (i) out += indent >= 0 ? "," : ", ";
                if (indent >= 0) newline(level + 1);
                dump_string(entries[i]->first, out);
                out += ": ";
                if (auto r = dump(entries[i]->second, indent, level + 1, out); !r) return r;
            }
            if (indent >= 0) newline(level);
            out += '}';
            return {};
        }
        default:
            return std::unexpected(CallError{fmt::format("Object of type {} is not JSON serializable", v.type_name()), std::nullopt});
    }
}

}  // namespace

CallResult<std::string> dump_json_html_safe(const Value& value, int indent) {
    std::string out;
    // On failure the partly written text in out is dropped with the local string.
    if (auto r = dump(value, indent, 0, out); !r) return std::unexpected(r.error());
    return out;
}

}  // namespace platform::jinja
