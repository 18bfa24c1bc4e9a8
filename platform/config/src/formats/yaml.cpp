// YAML through yaml-cpp, typed by the YAML 1.2 core schema: yaml-cpp hands plain scalars over as
// untyped text, so null, booleans, integers and floats are recognised here.

#include <limits>
#include <optional>
#include <sstream>
#include <string_view>

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include "formats/parsers.hpp"
#include "numbers.hpp"

namespace platform::config {

namespace {

constexpr std::string_view kFormat = "YAML";
// Aliases let a small document name a huge tree; reading stops beyond this many values, or this
// many bytes of keys and scalars (an alias copies the text it names each time it is used). Both
// are far beyond any configuration, and small enough that reading stays quick.
constexpr std::size_t kMaxValues = 100'000;
constexpr std::size_t kMaxTextBytes = 16 * 1024 * 1024;

const std::string kTagPrefix = "tag:yaml.org,2002:";

struct Failure {
    YAML::Mark mark;
    std::string reason;
};

std::string failure_text(const YAML::Mark& mark, std::string_view reason) {
    if (mark.is_null()) return std::string(kFormat) + " parse error: " + std::string(reason);
    return parse_failure(kFormat, static_cast<std::size_t>(mark.line) + 1, static_cast<std::size_t>(mark.column) + 1,
                         reason);
}

// Some yaml-cpp messages end in ": " and a piece of the source (an escape, a version); cut it.
std::string reason_of(const std::string& message) {
    auto colon = message.find(": ");
    return colon == std::string::npos ? message : message.substr(0, colon);
}

bool is_core_null(const std::string& s) { return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL"; }

std::optional<bool> core_bool(const std::string& s) {
    if (s == "true" || s == "True" || s == "TRUE") return true;
    if (s == "false" || s == "False" || s == "FALSE") return false;
    return std::nullopt;
}

// The core schema's number forms, matched by hand: std::regex recurses once per character and
// overflows the stack on a long plain scalar.
bool is_digit(char c, int base) {
    if (c >= '0' && c <= '9') return c - '0' < base;
    return base == 16 && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'));
}

// How many digits of the base begin s.
std::size_t digit_run(std::string_view s, int base) {
    std::size_t n = 0;
    while (n < s.size() && is_digit(s[n], base)) ++n;
    return n;
}

std::string_view without_sign(std::string_view s) {
    return !s.empty() && (s.front() == '-' || s.front() == '+') ? s.substr(1) : s;
}

// [-+]?[0-9]+, 0o[0-7]+ or 0x[0-9a-fA-F]+
std::optional<Value::Data> core_int(const std::string& s) {
    const auto digits = without_sign(s);
    if (!digits.empty() && digit_run(digits, 10) == digits.size()) {
        auto magnitude = parse_magnitude(digits, 10);
        return magnitude ? integer_data(s.front() == '-', *magnitude, false) : std::nullopt;
    }
    const bool is_octal = s.starts_with("0o");
    if (is_octal || s.starts_with("0x")) {
        const auto rest = std::string_view(s).substr(2);
        if (rest.empty() || digit_run(rest, is_octal ? 8 : 16) != rest.size()) return std::nullopt;
        auto magnitude = parse_magnitude(rest, is_octal ? 8 : 16);
        return magnitude ? integer_data(false, *magnitude, false) : std::nullopt;
    }
    return std::nullopt;
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?, without its sign
bool is_core_decimal(std::string_view s) {
    std::size_t at = digit_run(s, 10);
    const bool whole = at > 0;
    if (at < s.size() && s[at] == '.') {
        const std::size_t fraction = digit_run(s.substr(at + 1), 10);
        if (!whole && fraction == 0) return false;
        at += 1 + fraction;
    } else if (!whole) {
        return false;
    }
    if (at < s.size() && (s[at] == 'e' || s[at] == 'E')) {
        const auto exponent = without_sign(s.substr(at + 1));
        return !exponent.empty() && digit_run(exponent, 10) == exponent.size();
    }
    return at == s.size();
}

std::optional<double> core_float(const std::string& s) {
    const auto unsigned_part = without_sign(s);
    if (unsigned_part == ".inf" || unsigned_part == ".Inf" || unsigned_part == ".INF") {
        return s.front() == '-' ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    }
    if (s == ".nan" || s == ".NaN" || s == ".NAN") return std::numeric_limits<double>::quiet_NaN();
    if (!is_core_decimal(unsigned_part)) return std::nullopt;
    auto parsed = parse_decimal_float(unsigned_part);
    if (!parsed) return std::nullopt;
    return s.front() == '-' ? -*parsed : *parsed;
}

// A plain scalar by the core schema; anything unrecognised stays text.
Value::Data resolve_plain(const std::string& s) {
    if (is_core_null(s)) return Null{};
    if (auto b = core_bool(s)) return *b;
    if (auto i = core_int(s)) return *i;
    if (auto f = core_float(s)) return *f;
    return s;
}

// A scalar with an explicit core tag must be of that kind.
std::expected<Value::Data, std::string> resolve_tagged(const std::string& tag, const std::string& s) {
    auto kind = tag.substr(kTagPrefix.size());
    if (kind == "null" && is_core_null(s)) return Null{};
    if (kind == "bool") {
        if (auto b = core_bool(s)) return *b;
    }
    if (kind == "int") {
        if (auto i = core_int(s)) return *i;
    }
    if (kind == "float") {
        if (auto f = core_float(s)) return *f;
    }
    if (kind == "null" || kind == "bool" || kind == "int" || kind == "float") {
        return std::unexpected("scalar does not match its tag !!" + kind);
    }
    return s;
}

class Converter {
public:
    std::expected<Value, Failure> convert(const YAML::Node& node, std::size_t depth) {
        if (++count_ > kMaxValues) return std::unexpected(Failure{node.Mark(), "too many values (aliases expand too far)"});
        switch (node.Type()) {
            case YAML::NodeType::Undefined:
            case YAML::NodeType::Null: return Value{};
            case YAML::NodeType::Scalar: return scalar(node);
            case YAML::NodeType::Sequence:
            case YAML::NodeType::Map:
                if (depth >= kMaxDepth) {
                    return std::unexpected(
                        Failure{node.Mark(), "nesting deeper than " + std::to_string(kMaxDepth) + " levels"});
                }
                return node.IsMap() ? map(node, depth) : sequence(node, depth);
        }
        return Value{};
    }

private:
    std::expected<Value, Failure> scalar(const YAML::Node& node) {
        const auto& tag = node.Tag();
        const auto& text = node.Scalar();
        if (!take_text(text)) return std::unexpected(too_much_text(node));
        if (tag == "?") return Value{resolve_plain(text), {}};
        if (tag.starts_with(kTagPrefix)) {
            auto data = resolve_tagged(tag, text);
            if (!data) return std::unexpected(Failure{node.Mark(), data.error()});
            return Value{std::move(*data), {}};
        }
        return Value{text, {}};  // quoted, or a tag of its own
    }

    std::expected<Value, Failure> sequence(const YAML::Node& node, std::size_t depth) {
        List list;
        for (const auto& item : node) {
            auto value = convert(item, depth + 1);
            if (!value) return std::unexpected(value.error());
            list.push_back(std::move(*value));
        }
        return Value{std::move(list), {}};
    }

    std::expected<Value, Failure> map(const YAML::Node& node, std::size_t depth) {
        Table table;
        for (const auto& pair : node) {
            if (!pair.first.IsScalar() && !pair.first.IsNull()) {
                return std::unexpected(Failure{pair.first.Mark(), "mapping keys must be scalars"});
            }
            if (!pair.first.IsNull() && !take_text(pair.first.Scalar())) return std::unexpected(too_much_text(pair.first));
            auto value = convert(pair.second, depth + 1);
            if (!value) return std::unexpected(value.error());
            set(table, pair.first.IsNull() ? std::string() : pair.first.Scalar(), std::move(*value));
        }
        return Value{std::move(table), {}};
    }

    bool take_text(const std::string& text) {
        text_bytes_ += text.size();
        return text_bytes_ <= kMaxTextBytes;
    }

    static Failure too_much_text(const YAML::Node& node) { return Failure{node.Mark(), "too much text (aliases expand too far)"}; }

    std::size_t count_ = 0;
    std::size_t text_bytes_ = 0;
};

// Where a ',' stands outside flow collections and outside a plain scalar, if one does:
// yaml-cpp 0.7 never returns from such a text, and YAML allows a ',' there nowhere (no node may
// begin with one). Quoted scalars, comments and block scalars' lines are skipped. Lines and
// columns are 1-based.
struct TextPlace {
    std::size_t line;
    std::size_t column;
};

std::optional<TextPlace> stray_comma(std::string_view text) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    std::size_t depth = 0;          // flow collections open
    char quote = 0;                 // the quote of a scalar still open, across lines
    std::optional<std::size_t> block_indent;  // the indentation a block scalar's lines exceed
    std::size_t line_number = 0;
    while (!text.empty()) {
        ++line_number;
        const auto end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        const std::size_t indent = line.find_first_not_of(' ') == std::string_view::npos ? line.size()
                                                                                          : line.find_first_not_of(' ');
        if (block_indent) {
            if (indent == line.size() || indent > *block_indent) continue;
            block_indent.reset();
        }
        bool in_plain = false;  // within a plain scalar begun on this line
        std::size_t from = 0;
        const bool marker = line.starts_with("---") || line.starts_with("...");
        if (marker && depth == 0 && !quote && (line.size() == 3 || blank(line[3]))) from = 3;
        for (std::size_t i = from; i < line.size(); ++i) {
            const char c = line[i];
            const bool token_start = i == 0 || blank(line[i - 1]);
            if (quote) {
                if (quote == '\'' && c == '\'') {
                    if (i + 1 < line.size() && line[i + 1] == '\'') ++i;
                    else quote = 0;
                } else if (quote == '"' && c == '\\') {
                    ++i;
                } else if (quote == '"' && c == '"') {
                    quote = 0;
                }
                continue;
            }
            if (blank(c)) continue;
            if (c == '#' && token_start) break;
            if (depth > 0) {
                if (c == '[' || c == '{') ++depth;
                else if (c == ']' || c == '}') --depth;
                // A quote opens a scalar only where a node may begin; inside a plain one it is text.
                else if ((c == '"' || c == '\'') && (i == 0 || std::string_view(" \t\r[{,:").find(line[i - 1]) != std::string_view::npos))
                    quote = c;
                continue;
            }
            if (in_plain) {
                // ": " ends a plain key; what follows is a new node.
                if (c == ':' && (i + 1 == line.size() || blank(line[i + 1]))) in_plain = false;
                continue;
            }
            if (line.substr(i).starts_with("\xEF\xBB\xBF")) {  // a byte order mark begins no node
                i += 2;
                continue;
            }
            const bool indicator_alone = i + 1 == line.size() || blank(line[i + 1]);
            if (c == ',') return TextPlace{line_number, i + 1};
            if (c == '[' || c == '{') ++depth;
            else if (c == ']' || c == '}') continue;
            else if (c == '"' || c == '\'') quote = c;
            else if ((c == '-' || c == '?' || c == ':') && indicator_alone) continue;
            else if ((c == '|' || c == '>') && token_start) {
                block_indent = indent;
                break;
            } else if (c == '&' || c == '!' || c == '*') {
                // A property or an alias: its name runs to the next blank or flow indicator.
                while (i + 1 < line.size() && !blank(line[i + 1]) && line[i + 1] != ',' && line[i + 1] != '[' &&
                       line[i + 1] != ']' && line[i + 1] != '{' && line[i + 1] != '}')
                    ++i;
            } else if (c == '%' && i == 0) {
                break;  // a directive
            } else {
                in_plain = true;
            }
        }
    }
    return std::nullopt;
}

// The first character YAML does not allow in a stream, if any, and why: yaml-cpp 0.7 never
// returns from some texts that hold a NUL, a carriage return alone, or another control character
// (a tag such as "!\v" before an explicit key). Tab, line feed and CRLF are allowed.
struct Refusal {
    TextPlace place;
    std::string_view reason;
};

std::optional<Refusal> forbidden_character(std::string_view text) {
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '\n') {
            ++line;
            line_start = i + 1;
            continue;
        }
        if (c >= 0x20 && c != 0x7F) continue;
        if (c == '\t' || (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) continue;
        const TextPlace place{line, i - line_start + 1};
        if (c == 0) return Refusal{place, "a NUL character"};
        if (c == '\r') return Refusal{place, "a carriage return without a line feed"};
        return Refusal{place, "a control character"};
    }
    return std::nullopt;
}

// Where the second document of a stream starts, if there is one. The documents are walked
// without building them: on some malformed input yaml-cpp reports one empty document after
// another without end, so reading them all (YAML::LoadAll) never returns.
class SecondDocument final : public YAML::EventHandler {
public:
    static std::optional<YAML::Mark> find(const std::string& text) {
        std::istringstream stream(text);
        YAML::Parser parser(stream);
        SecondDocument probe;
        if (!parser.HandleNextDocument(probe) || !parser.HandleNextDocument(probe)) return std::nullopt;
        return probe.root_;
    }

    void OnDocumentStart(const YAML::Mark& mark) override {
        ++documents_;
        if (documents_ == 2) root_ = mark;
        awaiting_root_ = documents_ == 2;
    }
    void OnDocumentEnd() override {}
    void OnNull(const YAML::Mark& mark, YAML::anchor_t) override { node(mark); }
    void OnAlias(const YAML::Mark& mark, YAML::anchor_t) override { node(mark); }
    void OnScalar(const YAML::Mark& mark, const std::string&, YAML::anchor_t, const std::string&) override { node(mark); }
    void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {
        node(mark);
    }
    void OnSequenceEnd() override {}
    void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {
        node(mark);
    }
    void OnMapEnd() override {}

private:
    // A document is placed where its root node starts, as a built node's mark places it.
    void node(const YAML::Mark& mark) {
        if (!awaiting_root_) return;
        root_ = mark;
        awaiting_root_ = false;
    }

    int documents_ = 0;
    bool awaiting_root_ = false;
    YAML::Mark root_;
};

}  // namespace

ParseResult parse_yaml(std::string_view text) {
    if (auto refused = forbidden_character(text)) {
        return std::unexpected(parse_failure(kFormat, refused->place.line, refused->place.column, refused->reason));
    }
    if (auto at = stray_comma(text)) {
        return std::unexpected(parse_failure(kFormat, at->line, at->column, "',' outside a flow collection"));
    }
    const std::string owned(text);
    YAML::Node document;
    try {
        if (auto second = SecondDocument::find(owned)) {
            return std::unexpected(failure_text(*second, "expected a single document"));
        }
        document = YAML::Load(owned);
    } catch (const YAML::Exception& error) {
        return std::unexpected(failure_text(error.mark, reason_of(error.msg)));
    }
    if (!document.IsDefined()) return Value{};
    try {
        auto value = Converter().convert(document, 0);
        if (!value) return std::unexpected(failure_text(value.error().mark, value.error().reason));
        return std::move(*value);
    } catch (const YAML::Exception& error) {
        return std::unexpected(failure_text(error.mark, reason_of(error.msg)));
    }
}

}  // namespace platform::config
