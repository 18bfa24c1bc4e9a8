// TOML through toml++. Its messages quote pieces of the source ("saw 'x'", "'123...' is not
// representable"), so they are cut down to the reason before they reach anyone.

#include <algorithm>
#include <sstream>
#include <vector>

#include <toml++/toml.h>

#include "formats/parsers.hpp"

namespace platform::config {

namespace {

constexpr std::string_view kFormat = "TOML";

// toml++'s own tokens in its messages; any other quoted piece is a fragment of the source.
bool is_toml_token(std::string_view piece) {
    constexpr std::string_view kTokens[] = {"=", "]", "}", "[", "{", ",", ".", "-", ":", "+", "T", "t", "0",
                                            "x", "X", "\\n", "\\r", "true", "false", "inf", "nan",
                                            "0x", "0o", "0b", "\"", "'"};
    for (auto token : kTokens) {
        if (piece == token) return true;
    }
    return false;
}

std::string without_source_text(std::string_view description) {
    std::string text(description);
    if (auto saw = text.find("saw '"); saw != std::string::npos) {
        auto cut = saw;
        while (cut > 0 && (text[cut - 1] == ' ' || text[cut - 1] == ',')) --cut;
        text.erase(cut);
    }
    std::string out;
    for (std::size_t at = 0; at < text.size();) {
        auto close = text[at] == '\'' ? text.find('\'', at + 1) : std::string::npos;
        if (close == std::string::npos || is_toml_token(std::string_view(text).substr(at + 1, close - at - 1))) {
            out += text[at++];
            continue;
        }
        // "'1234...' is not representable" keeps a subject; elsewhere the piece just goes.
        if (out.ends_with(": ") || out.empty()) {
            out += "value";
        } else if (out.ends_with(' ')) {
            out.pop_back();
        }
        at = close + 1;
    }
    return out;
}

Value convert(const toml::node& node);

// toml++ keeps keys sorted; their place in the source gives back the written order.
Value convert_table(const toml::table& table) {
    std::vector<std::pair<const toml::key*, const toml::node*>> entries;
    for (const auto& [key, node] : table) entries.emplace_back(&key, &node);
    std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
        const auto& x = a.first->source().begin;
        const auto& y = b.first->source().begin;
        return x.line != y.line ? x.line < y.line : x.column < y.column;
    });
    Table out;
    for (const auto& [key, node] : entries) set(out, std::string(key->str()), convert(*node));
    return Value{std::move(out), {}};
}

template <class T>
std::string streamed(const T& value) {
    std::ostringstream out;
    out << value;
    return std::move(out).str();
}

Value convert(const toml::node& node) {
    if (auto* table = node.as_table()) return convert_table(*table);
    if (auto* array = node.as_array()) {
        List list;
        for (const auto& item : *array) list.push_back(convert(item));
        return Value{std::move(list), {}};
    }
    if (auto* text = node.as_string()) return Value{text->get(), {}};
    if (auto* integer = node.as_integer()) return Value{integer->get(), {}};
    if (auto* number = node.as_floating_point()) return Value{number->get(), {}};
    if (auto* boolean = node.as_boolean()) return Value{boolean->get(), {}};
    // Dates and times have no kind of their own here; they are read as their TOML text.
    if (auto* date = node.as_date()) return Value{streamed(date->get()), {}};
    if (auto* time = node.as_time()) return Value{streamed(time->get()), {}};
    if (auto* date_time = node.as_date_time()) return Value{streamed(date_time->get()), {}};
    return Value{};
}

}  // namespace

ParseResult parse_toml(std::string_view text) {
    try {
        auto table = toml::parse(text);
        return convert_table(table);
    } catch (const toml::parse_error& error) {
        const auto& begin = error.source().begin;
        return std::unexpected(parse_failure(kFormat, begin.line, begin.column, without_source_text(error.description())));
    }
}

}  // namespace platform::config
