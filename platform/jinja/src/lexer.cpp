/*
 * Scans template source once from left to right and produces the token list. run() alternates
 * between literal text, found by searching for the next opening delimiter, and the tag there,
 * which goes to the raw, comment or expression scanner. These share pos_, line_ and lstrip_next_:
 * each scanner leaves pos_ just past its closing delimiter, keeps line_ in step with the newlines
 * consumed, and records whether the text that follows must lose its leading whitespace. The first
 * error ends the scan.
 */
#include "lexer.hpp"

#include <cstring>

#include "text.hpp"

namespace platform::jinja {

namespace {

bool is_name_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_name_char(char c) { return is_name_start(c) || is_digit(c); }
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view rstrip(std::string_view s) {
    while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
    return s;
}
std::string_view lstrip(std::string_view s) {
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
    return s;
}

// Good for a single run(), which moves the tokens out and leaves the position at its end.
class Lexer {
public:
    Lexer(std::string_view src, const std::string& name) : src_(src), name_(name) {}

    std::expected<std::vector<Token>, Error> run() {
        while (pos_ < src_.size()) {
            std::size_t open = find_open(pos_);
            // Literal text runs up to the delimiter; find_open returns the source size when there
            // is none, which makes the rest of the source the last piece of text.
            std::string_view data = src_.substr(pos_, open - pos_);
            if (open == src_.size()) {
                emit_data(data, false);
                break;
            }
            char kind = src_[open + 1];
            // Peeks at the mark inside the coming tag, because a '-' there trims text that has to
            // be emitted before the tag is scanned.
            bool strip_before = open + 2 < src_.size() && src_[open + 2] == '-';
            // Raw has to be recognized before normal tag scanning, since its body may hold
            // delimiters and characters that would fail as an expression.
            if (kind == '%' && is_raw_tag(open)) {
                emit_data(data, strip_before);
                if (auto r = lex_raw(open); !r) return std::unexpected(r.error());
                continue;
            }
            emit_data(data, strip_before);
            std::size_t start = open + 2;
            // Skips the whitespace mark so the tag scanner doesn't read it as a minus or plus
            // operator.
            if (start < src_.size() && (src_[start] == '-' || src_[start] == '+')) ++start;
            if (kind == '#') {
                if (auto r = lex_comment(open, start); !r) return std::unexpected(r.error());
                continue;
            }
            if (auto r = lex_tag(kind, open, start); !r) return std::unexpected(r.error());
        }
        tokens_.push_back({TokenType::Eof, "", line_});
        return std::move(tokens_);
    }

private:
    std::size_t find_open(std::size_t from) const {
        // Stopping one short of the end guarantees that a found opening has its second character,
        // which run() reads without a check.
        for (std::size_t i = from; i + 1 < src_.size(); ++i) {
            if (src_[i] == '{' && (src_[i + 1] == '{' || src_[i + 1] == '%' || src_[i + 1] == '#')) return i;
        }
        return src_.size();
    }

    void count_lines(std::string_view s) {
        for (char c : s) line_ += c == '\n';
    }

    void emit_data(std::string_view data, bool strip_after) {
        // Taken before counting and trimming, so the token carries the line where its text began
        // even if leading newlines are stripped.
        std::size_t line = line_;
        count_lines(data);
        if (lstrip_next_) data = lstrip(data);
        // Cleared even when the text is empty: in "{{ a -}}{{ b }} c" the mark acts on the empty
        // gap between the tags and must not reach " c".
        lstrip_next_ = false;
        if (strip_after) data = rstrip(data);
        if (!data.empty()) tokens_.push_back({TokenType::Data, std::string(data), line});
    }

    Error error(std::string message) const {
        return Error{ErrorKind::Syntax, std::move(message), name_, line_};
    }

    // "{% raw %}" with optional whitespace control marks.
    bool matches_tag_word(std::size_t open, std::string_view word, std::size_t* end) const {
        // Checks for a tag holding just this word, without consuming anything. On success end
        // receives the offset just past "%}"; on failure it is left alone.
        std::size_t i = open + 2;
        if (i < src_.size() && (src_[i] == '-' || src_[i] == '+')) ++i;
        while (i < src_.size() && is_blank(src_[i])) ++i;
        if (src_.compare(i, word.size(), word) != 0) return false;
        i += word.size();
        // Rejects longer names, so "rawdata" is not taken for "raw".
        if (i < src_.size() && is_name_char(src_[i])) return false;
        while (i < src_.size() && is_blank(src_[i])) ++i;
        if (i < src_.size() && (src_[i] == '-' || src_[i] == '+')) ++i;
        if (src_.compare(i, 2, "%}") != 0) return false;
        if (end) *end = i + 2;
        return true;
    }
    bool is_raw_tag(std::size_t open) const { return matches_tag_word(open, "raw", nullptr); }

    std::expected<void, Error> lex_raw(std::size_t open) {
        std::size_t after_open = 0;
        matches_tag_word(open, "raw", &after_open);
        // after_open is just past "%}", so three back is the character before it: '-' in "{% raw
        // -%}", a space in "{% raw %}".
        lstrip_next_ = src_[after_open - 3] == '-';
        count_lines(src_.substr(open, after_open - open));
        // Looks for nothing but an endraw tag, so other tags in the body stay literal text and the
        // first endraw closes the section.
        for (std::size_t i = after_open; i + 1 < src_.size(); ++i) {
            std::size_t close = 0;
            if (src_[i] == '{' && src_[i + 1] == '%' && matches_tag_word(i, "endraw", &close)) {
                bool strip = i + 2 < src_.size() && src_[i + 2] == '-';
                std::string_view body = src_.substr(after_open, i - after_open);
                // The opening tag's newlines are already counted, so this is the line on which the
                // body starts.
                std::size_t line = line_;
                count_lines(body);
                if (lstrip_next_) body = lstrip(body);
                if (strip) body = rstrip(body);
                // From here the flag belongs to the text after endraw, so it may only be
                // overwritten once the body has used its old value.
                lstrip_next_ = src_[close - 3] == '-';
                if (!body.empty()) tokens_.push_back({TokenType::Data, std::string(body), line});
                count_lines(src_.substr(i, close - i));
                pos_ = close;
                return {};
            }
        }
        // The body hasn't been counted at this point, so the error names the line where the
        // opening raw tag ends.
        return std::unexpected(error("missing endraw"));
    }

    std::expected<void, Error> lex_comment(std::size_t open, std::size_t start) {
        auto close = src_.find("#}", start);
        if (close == std::string_view::npos) return std::unexpected(error("missing end of comment tag"));
        // The close > start test keeps one '-' from counting twice: in "{#-#}" it is the opening
        // mark, start is already past it, and the following text is not trimmed.
        lstrip_next_ = close > start && src_[close - 1] == '-';
        count_lines(src_.substr(open, close + 2 - open));
        pos_ = close + 2;
        return {};
    }

    // Emits the begin token, then operators, names and literals until the matching end delimiter
    // outside any brackets. The end delimiter may be "%}" or "}}", optionally preceded by '-' to
    // trim the following text or '+' to leave it.
    std::expected<void, Error> lex_tag(char kind, std::size_t /*open*/, std::size_t start) {
        bool block = kind == '%';
        tokens_.push_back({block ? TokenType::BlockBegin : TokenType::VariableBegin, "", line_});
        std::size_t i = start;
        int depth = 0;
        bool after_dot = false;
        while (true) {
            while (i < src_.size() && is_blank(src_[i])) {
                line_ += src_[i] == '\n';
                ++i;
            }
            if (i >= src_.size()) return std::unexpected(error(block ? "missing end of block tag" : "missing end of variable tag"));
            std::string_view rest = src_.substr(i);
            // Inside brackets "}}" is two closing braces. In "{{ {'a': {'b': 1}} }}" the first
            // pair is met at depth 2 and lexed as operators, which brings depth to 0, so the
            // second pair ends the tag.
            if (depth == 0) {
                std::string_view close = block ? "%}" : "}}";
                bool strip = rest.size() > 2 && rest[0] == '-' && rest.substr(1, 2) == close;
                bool keep = rest.size() > 2 && rest[0] == '+' && rest.substr(1, 2) == close;
                if (strip || keep || rest.substr(0, 2) == close) {
                    tokens_.push_back({block ? TokenType::BlockEnd : TokenType::VariableEnd, "", line_});
                    lstrip_next_ = strip;
                    // Three characters when a mark precedes the delimiter, two otherwise.
                    pos_ = i + (strip || keep ? 3 : 2);
                    return {};
                }
            }
            char c = src_[i];
            if (is_name_start(c)) {
                std::size_t j = i;
                while (j < src_.size() && is_name_char(src_[j])) ++j;
                tokens_.push_back({TokenType::Name, std::string(src_.substr(i, j - i)), line_});
                i = j;
                after_dot = false;
                continue;
            }
            if (is_digit(c)) {
                // After a dot, digits are an index: "x.0.1" must give 0 and 1 as separate
                // integers, not the float 0.1.
                i = lex_number(i, after_dot);
                after_dot = false;
                continue;
            }
            if (c == '\'' || c == '"') {
                auto r = lex_string(i);
                if (!r) return std::unexpected(r.error());
                i = *r;
                after_dot = false;
                continue;
            }
            // Tried before single characters, so "**" is one operator and not two multiplications.
            // None of these is a bracket, so they leave depth alone.
            static constexpr std::string_view kTwo[] = {"//", "**", "==", "!=", "<=", ">="};
            std::string op;
            for (auto two : kTwo)
                if (rest.substr(0, 2) == two) op = two;
            if (op.empty()) {
                if (std::strchr("+-*/%~()[]{},.:|=<>", c) == nullptr)
                    return std::unexpected(error(std::string("unexpected char '") + c + "'"));
                op = std::string(1, c);
                if (c == '(' || c == '[' || c == '{') ++depth;
                // A stray closer doesn't push depth below zero, which would stop the end delimiter
                // from being recognized.
                if ((c == ')' || c == ']' || c == '}') && depth > 0) --depth;
            }
            tokens_.push_back({TokenType::Operator, op, line_});
            after_dot = op == ".";
            i += op.size();
        }
    }

    // Appends an Integer or Float token and returns the offset after it. The token text is
    // normalized for later conversion: underscores are dropped and the exponent letter is lower
    // case, so "1_0E+5" becomes "10e+5". With integer_only, neither a fraction nor an exponent is
    // taken.
    std::size_t lex_number(std::size_t i, bool integer_only) {
        std::size_t j = i;
        std::string digits;
        auto take_digits = [&] {
            // An underscore is taken only when a digit follows, so in "1_a" the number ends at 1.
            while (j < src_.size() && (is_digit(src_[j]) || (src_[j] == '_' && j + 1 < src_.size() && is_digit(src_[j + 1])))) {
                if (src_[j] != '_') digits += src_[j];
                ++j;
            }
        };
        take_digits();
        bool is_float = false;
        // The dot needs a digit after it; otherwise, as in "1.x", it is left to be an operator.
        if (!integer_only && j + 1 < src_.size() && src_[j] == '.' && is_digit(src_[j + 1])) {
            is_float = true;
            digits += '.';
            ++j;
            take_digits();
        }
        if (!integer_only && j < src_.size() && (src_[j] == 'e' || src_[j] == 'E')) {
            // Looks ahead with k and commits to j only once a digit is found, so "2em" gives the
            // integer 2 and then the name "em".
            std::size_t k = j + 1;
            if (k < src_.size() && (src_[k] == '+' || src_[k] == '-')) ++k;
            if (k < src_.size() && is_digit(src_[k])) {
                is_float = true;
                digits += 'e';
                digits.append(src_.substr(j + 1, k - j - 1));
                j = k;
                take_digits();
            }
        }
        tokens_.push_back({is_float ? TokenType::Float : TokenType::Integer, digits, line_});
        return j;
    }

    // Decodes the literal that opens at i and returns the offset after its closing quote. Newlines
    // are allowed inside, so the token keeps the starting line while line_ moves on.
    std::expected<std::size_t, Error> lex_string(std::size_t i) {
        char quote = src_[i];
        std::string value;
        std::size_t line = line_;
        std::size_t j = i + 1;
        while (j < src_.size() && src_[j] != quote) {
            char c = src_[j];
            if (c == '\n') ++line_;
            // Plain characters are copied as they are, and so is a backslash that is the last
            // character of the source, which has nothing to escape.
            if (c != '\\' || j + 1 >= src_.size()) {
                value += c;
                ++j;
                continue;
            }
            char e = src_[j + 1];
            j += 2;
            switch (e) {
                case 'n': value += '\n'; break;
                case 't': value += '\t'; break;
                case 'r': value += '\r'; break;
                case '0': value += '\0'; break;
                case '\\': value += '\\'; break;
                case '\'': value += '\''; break;
                case '"': value += '"'; break;
                case 'u':
                case 'x': {
                    std::size_t len = e == 'u' ? 4 : 2;
                    char32_t cp = 0;
                    bool ok = j + len <= src_.size();
                    for (std::size_t k = 0; ok && k < len; ++k) {
                        char h = src_[j + k];
                        int d = is_digit(h) ? h - '0' : (h >= 'a' && h <= 'f') ? h - 'a' + 10 : (h >= 'A' && h <= 'F') ? h - 'A' + 10 : -1;
                        if (d < 0) ok = false;
                        cp = cp * 16 + static_cast<char32_t>(d < 0 ? 0 : d);
                    }
                    if (ok) {
                        utf8::append(value, cp);
                        j += len;
                    } else {
                        // j still points just after the letter, so a malformed escape keeps its
                        // backslash and letter and the remaining characters are read as ordinary
                        // text.
                        value += '\\';
                        value += e;
                    }
                    break;
                }
                default:
                    // Unknown escapes keep their backslash, so "\d" stays two characters.
                    value += '\\';
                    value += e;
            }
        }
        if (j >= src_.size()) return std::unexpected(error("unexpected end of string"));
        tokens_.push_back({TokenType::String, std::move(value), line});
        return j + 1;
    }

    // The view and the name reference belong to the caller and must outlive the lexer. Tokens hold
    // their own strings, so they don't depend on the source afterwards.
    std::string_view src_;
    const std::string& name_;
    std::size_t pos_ = 0;
    std::size_t line_ = 1;
    bool lstrip_next_ = false;
    std::vector<Token> tokens_;
};

}  // namespace

std::string normalize_source(std::string_view source) {
    std::string out;
    out.reserve(source.size());
    for (std::size_t i = 0; i < source.size(); ++i) {
        if (source[i] == '\r') {
            out += '\n';
            // Skips the second half of a "\r\n" pair so it gives one newline, not two.
            if (i + 1 < source.size() && source[i + 1] == '\n') ++i;
        } else {
            out += source[i];
        }
    }
    // Runs after conversion, so a final "\r\n" or "\r" is dropped too. Just one goes: "x\n\n"
    // keeps a newline.
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

std::expected<std::vector<Token>, Error> tokenize(std::string_view source, const std::string& template_name) {
    return Lexer(source, template_name).run();
}

}  // namespace platform::jinja
