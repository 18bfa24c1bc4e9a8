// INI: "key = value" (or "key: value") lines, "[section]" headers whose keys form a table, and
// comment lines starting with ';' or '#'. Every value is a text: trimmed, and unquoted when the
// whole value stands between matching quotes (escapes are read only inside quotes, so a
// backslash in a bare value stays as written).

#include "formats/parsers.hpp"

namespace platform::config {

namespace {

constexpr std::string_view kFormat = "INI";

// Carriage returns are trimmed too, which lets files with CRLF line ends work although lines are
// split at '\n'. A blank text gives a view with a null pointer, which must not be passed to
// column_of.
std::string_view trim(std::string_view text) {
    auto first = text.find_first_not_of(" \t\r\f\v");
    if (first == std::string_view::npos) return {};
    auto last = text.find_last_not_of(" \t\r\f\v");
    return text.substr(first, last - first + 1);
}

struct Line {
    std::string_view text;
    std::size_t number;
};

std::expected<std::string, std::string> unquoted(std::string_view value, const Line& line, std::size_t column) {
    // Just the first and last characters decide. A lone quote, or a value such as "a" ; note,
    // whose end is not a quote, is returned as written, so a comment after a value becomes part of
    // it.
    if (value.size() < 2 || (value.front() != '"' && value.front() != '\'') || value.back() != value.front()) {
        return std::string(value);
    }
    std::string out;
    auto inner = value.substr(1, value.size() - 2);
    for (std::size_t i = 0; i < inner.size(); ++i) {
        if (inner[i] != '\\') {
            out += inner[i];
            continue;
        }
        // Happens when the closing quote was itself escaped: in "abc\" the text between the quotes
        // ends with the backslash.
        if (++i == inner.size()) return std::unexpected(parse_failure(kFormat, line.number, column, "unfinished escape in a quoted value"));
        switch (inner[i]) {
            case 'n': out += '\n'; break;
            case 't': out += '\t'; break;
            case 'r': out += '\r'; break;
            case '0': out += '\0'; break;
            case '\\': case '"': case '\'': out += inner[i]; break;
            default:
                return std::unexpected(parse_failure(kFormat, line.number, column, "unknown escape in a quoted value"));
        }
    }
    return out;
}

// Column (in code points, from 1) of a piece of the line.
std::size_t column_of(const Line& line, std::string_view piece) {
    // `piece` must be a view into `line.text`, since the pointers are subtracted.
    auto offset = static_cast<std::size_t>(piece.data() - line.text.data());
    return position_at(line.text, offset).column;
}

}  // namespace

ParseResult parse_ini(std::string_view text) {
    Table root;
    std::string section;  // empty: keys go to the top level
    bool in_section = false;
    std::size_t number = 0;
    // `<=` lets an empty text or one ending in a newline yield a last empty line, which is
    // skipped; `start` then passes the size and ends the loop.
    for (std::size_t start = 0; start <= text.size();) {
        auto end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        Line line{text.substr(start, end - start), ++number};
        start = end + 1;

        auto content = trim(line.text);
        // A byte order mark is not white space to trim, so without this it would become part of
        // the first key or hide a '[' or comment sign. It still counts as one column in messages.
        if (number == 1 && content.starts_with("\xEF\xBB\xBF")) content = trim(content.substr(3));
        if (content.empty() || content.front() == ';' || content.front() == '#') continue;

        if (content.front() == '[') {
            auto close = content.find(']');
            if (close == std::string_view::npos) {
                return std::unexpected(parse_failure(kFormat, line.number, column_of(line, content), "unterminated section header"));
            }
            auto rest = trim(content.substr(close + 1));
            if (!rest.empty() && rest.front() != ';' && rest.front() != '#') {
                return std::unexpected(parse_failure(kFormat, line.number, column_of(line, rest), "unexpected text after a section header"));
            }
            // The name is taken as a whole: "[ a.b ]" makes one table "a.b", not nested ones.
            section = std::string(trim(content.substr(1, close - 1)));
            if (section.empty()) {
                return std::unexpected(parse_failure(kFormat, line.number, column_of(line, content), "empty section name"));
            }
            in_section = true;
            // A section opened again keeps its earlier keys and gains the new ones. A top-level
            // text of the same name is replaced by a table, which the std::get below relies on.
            if (auto* existing = find(root, section); existing == nullptr || !existing->is<Table>()) {
                set(root, section, Value{Table{}, {}});
            }
            continue;
        }

        auto separator = content.find_first_of("=:");
        if (separator == std::string_view::npos) {
            return std::unexpected(parse_failure(kFormat, line.number, column_of(line, content), "expected '=' or ':' after a key"));
        }
        auto key = trim(content.substr(0, separator));
        if (key.empty()) {
            return std::unexpected(parse_failure(kFormat, line.number, column_of(line, content), "missing key before '=' or ':'"));
        }
        auto raw = trim(content.substr(separator + 1));
        // An empty `raw` has no usable pointer, so its column is worked out from the content
        // instead.
        auto value = unquoted(raw, line, raw.empty() ? column_of(line, content) + separator + 1 : column_of(line, raw));
        if (!value) return std::unexpected(value.error());

        // Looked up anew for each key because adding a section can move the entries of `root`,
        // leaving a kept pointer dangling. After the first header no key goes to the top level
        // again.
        Table* target = &root;
        if (in_section) {
            for (auto& entry : root) {
                if (entry.key == section) target = &std::get<Table>(entry.value.data);
            }
        }
        set(*target, std::string(key), Value{std::move(*value), {}});
    }
    return Value{std::move(root), {}};
}

}  // namespace platform::config
