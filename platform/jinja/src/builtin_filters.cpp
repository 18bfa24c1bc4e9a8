// The filters Jinja2 comes with, as template authors know them.

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "arguments.hpp"
#include "builtins.hpp"
#include "json_dump.hpp"
#include "operators.hpp"
#include "platform/jinja/environment.hpp"
#include "text.hpp"

namespace platform::jinja {

namespace {

using Names1 = std::array<std::string_view, 1>;
using Names2 = std::array<std::string_view, 2>;
using Names3 = std::array<std::string_view, 3>;
using Names4 = std::array<std::string_view, 4>;

// str() of a value, keeping a safe text safe (Jinja2's soft_str).
Value soft_str(const Value& v) {
    // Returning the value itself keeps its safe mark; building a new Value from the text would
    // lose it and the text would be escaped again when printed.
    if (v.is_string()) return v;
    return Value(v.to_string());
}

// Carries the safe mark of the original over to a text derived from it. Filters pass the result of
// soft_str here, so a number or list, once turned into text, counts as plain.
Value like(const Value& original, std::string text) {
    return original.is_safe() ? Value::safe(std::move(text)) : Value(std::move(text));
}

// Escapes whatever it is given, even a text already marked safe, so callers check is_safe() first
// to avoid turning &amp; into &amp;amp;.
std::string escaped(const Value& v) {
    std::string out;
    if (v.is_string()) escape_html(v.as_string(), out);
    else escape_html(v.to_string(), out);
    return out;
}

CallResult<Value> filter_escape(CallContext&, const Value& v, const Args& args) {
    // Binding against an empty name list serves only to refuse arguments: one of either sort gives
    // an error.
    if (auto b = bind_args(args, std::array<std::string_view, 0>{}, "escape"); !b) return std::unexpected(b.error());
    // A text that is already HTML passes through unchanged, so applying the filter twice gives the
    // same result as applying it once.
    if (v.is_safe()) return v;
    return Value::safe(escaped(v));
}

// Unlike filter_escape, this ignores the safe mark: a safe "&lt;" becomes "&amp;lt;".
CallResult<Value> filter_forceescape(CallContext&, const Value& v, const Args&) {
    std::string out;
    escape_html(v.is_string() ? std::string(v.as_string()) : v.to_string(), out);
    return Value::safe(std::move(out));
}

// Changes only the mark, not the characters: the text will be printed as it stands, so the
// template author answers for its content.
CallResult<Value> filter_safe(CallContext&, const Value& v, const Args&) {
    if (v.is_safe()) return v;
    return Value::safe(v.is_string() ? std::string(v.as_string()) : v.to_string());
}

CallResult<Value> filter_default(CallContext&, const Value& v, const Args& args) {
    auto b = bind_args(args, Names2{"default_value", "boolean"}, "default");
    if (!b) return std::unexpected(b.error());
    // With boolean set, values that are merely false, such as 0, none or an empty text, are
    // replaced as well; without it only undefined is.
    bool boolean = b->get(1) && b->get(1)->truthy();
    // The replacement is tested with get() rather than has(), so a default that is itself
    // undefined is returned as undefined instead of becoming an empty text.
    if (v.is_undefined() || (boolean && !v.truthy())) return b->get(0) ? *b->get(0) : Value("");
    return v;
}

// Counts code points for a text, not bytes, so "é" in UTF-8 has length 1. Numbers, booleans, none
// and callable objects have no length and give an error.
CallResult<std::int64_t> length_of(const Value& v) {
    switch (v.kind()) {
        // A missing variable counts as empty, so a template can test its length without an error.
        case Value::Kind::Undefined: return 0;
        case Value::Kind::String: return static_cast<std::int64_t>(text::code_point_count(v.as_string()));
        case Value::Kind::List: return static_cast<std::int64_t>(v.as_list().size());
        case Value::Kind::Map: return static_cast<std::int64_t>(v.as_map().size());
        default: return std::unexpected(call_error(fmt::format("object of type '{}' has no len()", v.type_name())));
    }
}

CallResult<Value> filter_length(CallContext&, const Value& v, const Args&) {
    auto n = length_of(v);
    if (!n) return std::unexpected(n.error());
    return Value(*n);
}

CallResult<Value> filter_trim(CallContext&, const Value& v, const Args& args) {
    auto b = bind_args(args, Names1{"chars"}, "trim");
    if (!b) return std::unexpected(b.error());
    Value s = soft_str(v);
    // An absent, undefined or none argument falls through to stripping whitespace from both ends;
    // anything else is turned into text and handed over as the set of characters to strip.
    if (b->has(0) && !b->get(0)->is_none()) return like(s, text::strip_chars(s.as_string(), b->get(0)->to_string()));
    return like(s, std::string(text::strip(s.as_string(), true, true)));
}

// Safe text comes back still marked safe, so passing HTML through this filter does not cause it to
// be escaped.
CallResult<Value> filter_string(CallContext&, const Value& v, const Args&) { return soft_str(v); }

CallResult<Value> filter_lower(CallContext&, const Value& v, const Args&) {
    Value s = soft_str(v);
    return like(s, text::lower(s.as_string()));
}

CallResult<Value> filter_upper(CallContext&, const Value& v, const Args&) {
    Value s = soft_str(v);
    return like(s, text::upper(s.as_string()));
}

CallResult<Value> filter_capitalize(CallContext&, const Value& v, const Args&) {
    Value s = soft_str(v);
    std::string_view str = s.as_string();
    // The code below decodes a first character, so an empty text has to leave here.
    if (str.empty()) return s;
    std::size_t first = 0;
    // Moves first past the leading code point, so the split never cuts a multi-byte character:
    // "éCOLE" is divided after the two bytes of "é", and only the remainder is lowered.
    utf8::decode_or_replacement(str, first);
    return like(s, text::upper(str.substr(0, first)) + text::lower(str.substr(first)));
}

// Walks the text one code point at a time, raising a character that follows a boundary and
// lowering the others. Digits and apostrophes are not boundaries, so "it's a-b" becomes "It's
// A-B".
CallResult<Value> filter_title(CallContext&, const Value& v, const Args&) {
    Value s = soft_str(v);
    std::string_view str = s.as_string();
    std::string out;
    bool word_start = true;
    for (std::size_t i = 0; i < str.size();) {
        std::size_t start = i;
        char32_t cp = utf8::decode_or_replacement(str, i);
        std::string_view piece = str.substr(start, i - start);
        bool boundary = text::is_space(cp) || cp == '-' || cp == '_' || cp == '(' || cp == '{' || cp == '[' || cp == '<';
        out += word_start ? text::upper(piece) : text::lower(piece);
        // Set after the character is written, because a boundary affects the one that follows it.
        // Several boundaries in a row keep the flag true until a letter arrives.
        word_start = boundary;
    }
    return like(s, std::move(out));
}

// Python's round(x, ndigits): correctly rounded, ties to even.
double round_python(double x, std::int64_t digits) {
    // Infinities and NaN have no digits to round and would not survive the scaling below in a
    // useful form, so they are returned as they are.
    if (!std::isfinite(x)) return x;
    if (digits >= 0) {
        char buf[512];
        // Printing rounds from the exact binary value, which multiplying by a power of ten would
        // disturb. For example, 2.675 is stored slightly below that, so two digits give "2.67" and
        // not 2.68. The digit count is capped before it is narrowed to int.
        std::snprintf(buf, sizeof buf, "%.*f", static_cast<int>(std::min<std::int64_t>(digits, 300)), x);
        return std::strtod(buf, nullptr);
    }
    // Negative digits round to the left of the decimal point: 1250 with -2 is divided by 100 to
    // 12.5, goes to the even 12 in the default rounding mode, and is scaled back to 1200.
    double scale = std::pow(10.0, static_cast<double>(-digits));
    double y = x / scale;
    double r = std::nearbyint(y);
    return r * scale;
}

// Rounds to the nearest value by default, or up or down with "ceil" and "floor". The result type
// depends on the path: the common method keeps integers as integers, while the other two return a
// float even for an integer.
CallResult<Value> filter_round(CallContext&, const Value& v, const Args& args) {
    auto b = bind_args(args, Names2{"precision", "method"}, "round");
    if (!b) return std::unexpected(b.error());
    std::int64_t precision = 0;
    if (b->has(0)) {
        if (b->get(0)->kind() != Value::Kind::Int) return std::unexpected(call_error("precision must be an integer"));
        precision = b->get(0)->as_int();
    }
    std::string method = b->has(1) ? b->get(1)->to_string() : "common";
    if (method != "common" && method != "ceil" && method != "floor")
        return std::unexpected(call_error("method must be 'common', 'ceil' or 'floor'"));
    if (!v.is_number()) return std::unexpected(call_error(fmt::format("type {} doesn't define __round__ method", v.type_name())));
    if (method == "common") {
        if (v.kind() != Value::Kind::Float) {
            std::int64_t i = v.kind() == Value::Kind::Bool ? std::int64_t{v.as_bool()} : v.as_int();
            // An integer has no fraction, so a precision of zero or more leaves it unchanged and
            // avoids a trip through double, which would lose digits above 2^53.
            if (precision >= 0) return Value(i);
            return Value(static_cast<std::int64_t>(round_python(static_cast<double>(i), precision)));
        }
        return Value(round_python(v.as_float(), precision));
    }
    // Shifts the wanted digit to the units place, rounds there and shifts back: 2.31 with
    // precision 1 and "ceil" goes to 23.1, then 24, then 2.4.
    double scale = std::pow(10.0, static_cast<double>(precision));
    double scaled = v.to_double() * scale;
    return Value((method == "ceil" ? std::ceil(scaled) : std::floor(scaled)) / scale);
}

// Joins the items, or one attribute of each, with the separator. As soon as one part is safe HTML
// in an escaping template, the result has to be HTML as a whole, so the plain parts are escaped
// here and the result is marked safe.
CallResult<Value> filter_join(CallContext& ctx, const Value& v, const Args& args) {
    auto b = bind_args(args, Names2{"d", "attribute"}, "join");
    if (!b) return std::unexpected(b.error());
    auto items = iterate(v);
    if (!items) return std::unexpected(items.error());
    Value sep = b->has(0) ? soft_str(*b->get(0)) : Value("");
    List values;
    for (const auto& item : items->as_list()) values.push_back(b->has(1) ? item.get_attr(b->get(1)->to_string()) : item);
    // Decided before anything is written, because a safe item late in the list also changes how
    // earlier ones are written. When no part is safe, the result stays plain and is escaped once,
    // when printed.
    bool markup = ctx.autoescape() && (sep.is_safe() || std::any_of(values.begin(), values.end(), [](const Value& x) { return x.is_safe(); }));
    std::string out;
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i) {
            if (markup && !sep.is_safe()) escape_html(sep.as_string(), out);
            else out += sep.as_string();
        }
        // For a safe "<b>" and a plain "a&b" joined by ", " this yields "<b>, a&amp;b".
        if (markup && !values[i].is_safe()) out += escaped(values[i]);
        else values[i].append_to(out);
    }
    return markup ? Value::safe(std::move(out)) : Value(std::move(out));
}

CallResult<Value> filter_first(CallContext&, const Value& v, const Args&) {
    auto items = iterate(v);
    if (!items) return std::unexpected(items.error());
    // An empty sequence is no error: the template gets an undefined value. Its two texts are
    // literals because Value::undefined keeps views of them, not copies.
    if (items->as_list().empty()) return Value::undefined("first", "empty sequence");
    return items->as_list().front();
}

CallResult<Value> filter_last(CallContext&, const Value& v, const Args&) {
    auto items = iterate(v);
    if (!items) return std::unexpected(items.error());
    if (items->as_list().empty()) return Value::undefined("last", "empty sequence");
    return items->as_list().back();
}

CallResult<Value> filter_replace(CallContext& ctx, const Value& v, const Args& args) {
    auto b = bind_args(args, Names3{"old", "new", "count"}, "replace");
    if (!b) return std::unexpected(b.error());
    if (!b->get(0) || !b->get(1)) return std::unexpected(call_error("replace() needs the old and the new text"));
    // A negative count means no limit, and it is also what a missing or non-integer count becomes.
    // Zero replaces nothing.
    std::int64_t count = b->has(2) && b->get(2)->kind() == Value::Kind::Int ? b->get(2)->as_int() : -1;
    Value s = soft_str(v);
    std::string old_text = b->get(0)->to_string(), new_text = b->get(1)->to_string();
    bool markup = false;
    if (ctx.autoescape()) {
        // The subject is already HTML, so plain arguments must be escaped to the same form:
        // searching for "&" then has to find "&amp;", and a replacement "<" has to go in as
        // "&lt;".
        if (s.is_safe()) {
            markup = true;
            if (!b->get(0)->is_safe()) old_text = escaped(*b->get(0));
            if (!b->get(1)->is_safe()) new_text = escaped(*b->get(1));
        } else if (b->get(0)->is_safe() || b->get(1)->is_safe()) {
            markup = true;
            s = Value::safe(escaped(s));
        }
    }
    std::string_view str = s.as_string();
    std::string out;
    std::size_t pos = 0;
    std::int64_t done = 0;
    // An empty search text matches between characters, so the new text goes before each code point
    // and once at the end: "ab" with "-" becomes "-a-b-", and with a count of 1 "-ab". It needs
    // its own loop, because find() with an empty text would hit at the same position forever.
    if (old_text.empty()) {
        std::vector<std::size_t> offsets;
        text::code_point_offsets(str, offsets);
        // The offsets hold the start of each code point plus the end of the text, so each
        // neighbouring pair frames one character.
        for (std::size_t i = 0; i + 1 < offsets.size(); ++i) {
            if (count < 0 || done < count) {
                out += new_text;
                ++done;
            }
            out.append(str.substr(offsets[i], offsets[i + 1] - offsets[i]));
        }
        if (count < 0 || done < count) out += new_text;
    } else {
        while (count < 0 || done < count) {
            auto hit = str.find(old_text, pos);
            if (hit == std::string_view::npos) break;
            out.append(str.substr(pos, hit - pos));
            out += new_text;
            // The search resumes behind the matched text, so replacements are not searched again:
            // replacing "aa" by "a" in "aaa" gives "aa", not "a".
            pos = hit + old_text.size();
            ++done;
        }
        out.append(str.substr(pos));
    }
    // Without markup handling the result takes the subject's own mark, so a safe text stays safe
    // in a template that does not escape.
    return markup ? Value::safe(std::move(out)) : like(s, std::move(out));
}

CallResult<Value> filter_tojson(CallContext&, const Value& v, const Args& args) {
    auto b = bind_args(args, Names1{"indent"}, "tojson");
    if (!b) return std::unexpected(b.error());
    // An indent that is missing or not an integer is passed on as -1.
    int indent = b->has(0) && b->get(0)->kind() == Value::Kind::Int ? static_cast<int>(b->get(0)->as_int()) : -1;
    auto json = dump_json_html_safe(v, indent);
    if (!json) return std::unexpected(json.error());
    // Marked safe so that printing in an escaping template does not turn the quotes of the JSON
    // into entities.
    return Value::safe(std::move(*json));
}

// Shortens a text to at most length code points, the end marker included. A text that exceeds the
// limit by no more than leeway is returned whole, and by default the cut moves back to the last
// space. The result is always plain, since a cut could fall inside a tag.
CallResult<Value> filter_truncate(CallContext&, const Value& v, const Args& args) {
    auto b = bind_args(args, Names4{"length", "killwords", "end", "leeway"}, "truncate");
    if (!b) return std::unexpected(b.error());
    std::int64_t length = b->has(0) && b->get(0)->kind() == Value::Kind::Int ? b->get(0)->as_int() : 255;
    bool killwords = b->has(1) && b->get(1)->truthy();
    std::string end = b->has(2) ? b->get(2)->to_string() : "...";
    std::int64_t leeway = b->has(3) && b->get(3)->kind() == Value::Kind::Int ? b->get(3)->as_int() : 5;
    std::string s = v.is_string() ? std::string(v.as_string()) : v.to_string();
    auto end_len = static_cast<std::int64_t>(text::code_point_count(end));
    // Keeps length - end_len from going negative, as it serves as an index into the offsets below.
    if (length < end_len) return std::unexpected(call_error("expected length >= the length of end"));
    if (leeway < 0) return std::unexpected(call_error("expected leeway >= 0"));
    std::vector<std::size_t> offsets;
    text::code_point_offsets(s, offsets);
    // The offsets include the end of the text, hence one less than their number. This also puts
    // the cut position below within range, since the text is now known to be longer than length.
    auto len = static_cast<std::int64_t>(offsets.size() - 1);
    if (len <= length + leeway) return Value(std::move(s));
    std::string head = s.substr(0, offsets[static_cast<std::size_t>(length - end_len)]);
    if (!killwords) {
        // With length 9 and the default marker, "foo bar baz qux" has 15 characters against a
        // limit of 14. The head is "foo ba", cut back to "foo", giving "foo...". A head without a
        // space is kept whole.
        auto space = head.rfind(' ');
        if (space != std::string::npos) head.resize(space);
    }
    return Value(head + end);
}

// Decodes a few named entities and the numeric ones in a single pass from left to right. Whatever
// is not recognised is copied as it stands. Decoded output is not looked at again, so "&amp;lt;"
// becomes "&lt;" and not "<".
std::string unescape_entities(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '&') {
            out += s[i];
            continue;
        }
        auto semi = s.find(';', i);
        // A semicolon further than 10 bytes away is taken to belong to the surrounding text, so
        // the ampersand is copied as an ordinary character.
        if (semi == std::string_view::npos || semi - i > 10) {
            out += s[i];
            continue;
        }
        std::string_view entity = s.substr(i + 1, semi - i - 1);
        static constexpr std::pair<std::string_view, char32_t> kNamed[] = {
            {"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}, {"nbsp", 0xA0}};
        bool done = false;
        for (auto [name, cp] : kNamed) {
            if (entity == name) {
                utf8::append(out, cp);
                done = true;
            }
        }
        // At least one character must follow the "#", because the next line reads it to tell
        // hexadecimal from decimal. For "&#x27;" the digits are "27" in base 16, which is 39, the
        // apostrophe.
        if (!done && entity.size() > 1 && entity[0] == '#') {
            bool hex = entity[1] == 'x' || entity[1] == 'X';
            std::string digits(entity.substr(hex ? 2 : 1));
            char* endp = nullptr;
            unsigned long cp = std::strtoul(digits.c_str(), &endp, hex ? 16 : 10);
            // The number must use up all the digits and lie within the Unicode range; "&#12z;"
            // therefore stays as written.
            if (!digits.empty() && endp && *endp == '\0' && cp < 0x110000) {
                utf8::append(out, static_cast<char32_t>(cp));
                done = true;
            }
        }
        // Jumping to the semicolon lets the loop's increment continue behind the entity. Otherwise
        // only the ampersand is written, and the characters after it are copied in later rounds.
        if (done) i = semi;
        else out += '&';
    }
    return out;
}

CallResult<Value> filter_striptags(CallContext&, const Value& v, const Args&) {
    std::string s = v.is_string() ? std::string(v.as_string()) : v.to_string();
    // Comments go first because they may contain ">": the tag loop below would end "<!-- a > b
    // -->" at the first one and leave " b -->" in the text. A comment that is never closed ends
    // the loop and is left to the tag loop.
    for (std::size_t start; (start = s.find("<!--")) != std::string::npos;) {
        auto end = s.find("-->", start);
        if (end == std::string::npos) break;
        s.erase(start, end + 3 - start);
    }
    for (std::size_t start; (start = s.find('<')) != std::string::npos;) {
        auto end = s.find('>', start);
        // A "<" without a later ">" is kept as text. Leaving the loop is necessary here, since the
        // next search would find the same character again.
        if (end == std::string::npos) break;
        s.erase(start, end + 1 - start);
    }
    std::string collapsed;
    for (std::size_t i = 0; i < s.size();) {
        std::size_t start = i;
        char32_t cp = utf8::decode_or_replacement(s, i);
        if (text::is_space(cp)) {
            // A run of whitespace becomes one space, and none is written at the start; a single
            // trailing one is removed after the loop.
            if (!collapsed.empty() && collapsed.back() != ' ') collapsed += ' ';
        } else {
            collapsed.append(s, start, i - start);
        }
    }
    if (!collapsed.empty() && collapsed.back() == ' ') collapsed.pop_back();
    // Entities are decoded last, so that "&lt;b&gt;" in the source ends up as the visible text
    // "<b>" and is not stripped as a tag. The result may thus contain markup characters and must
    // stay plain, to be escaped when printed.
    return Value(unescape_entities(collapsed));
}

CallResult<Value> filter_filesizeformat(CallContext&, const Value& v, const Args& args) {
    auto b = bind_args(args, Names1{"binary"}, "filesizeformat");
    if (!b) return std::unexpected(b.error());
    double bytes = 0;
    if (v.is_number()) bytes = v.to_double();
    else if (v.is_string()) bytes = std::strtod(std::string(v.as_string()).c_str(), nullptr);
    else return std::unexpected(call_error(fmt::format("could not convert {} to float", v.type_name())));
    bool binary = b->has(0) && b->get(0)->truthy();
    double base = binary ? 1024 : 1000;
    static constexpr std::string_view kDecimal[] = {"kB", "MB", "GB", "TB", "PB", "EB", "ZB", "YB"};
    static constexpr std::string_view kBinary[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB", "ZiB", "YiB"};
    if (bytes == 1) return Value("1 Byte");
    // Values below one unit are shown as whole bytes with the fraction dropped.
    if (bytes < base) return Value(fmt::format("{} Bytes", static_cast<std::int64_t>(bytes)));
    double unit = base;
    for (std::size_t i = 0; i < 8; ++i) {
        unit = std::pow(base, static_cast<double>(i + 2));
        // The unit is one power ahead of the prefix, so multiplying by base corrects it: 1500 is
        // below 1000^2, and 1000 * 1500 / 1000000 gives "1.5 kB". The last prefix takes everything
        // larger.
        if (bytes < unit || i == 7) return Value(fmt::format("{:.1f} {}", base * bytes / unit, binary ? kBinary[i] : kDecimal[i]));
    }
    return Value("");
}

CallResult<Value> filter_abs(CallContext&, const Value& v, const Args&) {
    if (v.kind() == Value::Kind::Int) return Value(v.as_int() < 0 ? -v.as_int() : v.as_int());
    if (v.kind() == Value::Kind::Bool) return Value(std::int64_t{v.as_bool()});
    if (v.kind() == Value::Kind::Float) return Value(std::fabs(v.as_float()));
    return std::unexpected(call_error(fmt::format("bad operand type for abs(): '{}'", v.type_name())));
}

// Converts numbers and texts to an integer; a text that cannot be read completely, and any value
// of another kind, yields the default, or 0 when none is given.
CallResult<Value> filter_int(CallContext&, const Value& v, const Args& args) {
    auto b = bind_args(args, Names2{"default", "base"}, "int");
    if (!b) return std::unexpected(b.error());
    Value fallback = b->has(0) ? *b->get(0) : Value(0);
    if (v.kind() == Value::Kind::Int) return v;
    if (v.kind() == Value::Kind::Bool) return Value(std::int64_t{v.as_bool()});
    if (v.kind() == Value::Kind::Float) return Value(static_cast<std::int64_t>(v.as_float()));
    if (v.is_string()) {
        std::string s(text::strip(v.as_string(), true, true));
        int base = b->has(1) && b->get(1)->kind() == Value::Kind::Int ? static_cast<int>(b->get(1)->as_int()) : 10;
        char* end = nullptr;
        long long i = std::strtoll(s.c_str(), &end, base);
        // The whole text must have been consumed, so "42px" is not accepted as 42. With base 16,
        // "ff" is read as 255.
        if (!s.empty() && end && *end == '\0') return Value(static_cast<std::int64_t>(i));
        // Second attempt for texts such as "3.9" or "1e3", where the integer parser stops early;
        // the fraction is dropped, giving 3 and 1000.
        double d = std::strtod(s.c_str(), &end);
        if (!s.empty() && end && *end == '\0') return Value(static_cast<std::int64_t>(d));
    }
    return fallback;
}

CallResult<Value> filter_float(CallContext&, const Value& v, const Args& args) {
    auto b = bind_args(args, Names1{"default"}, "float");
    if (!b) return std::unexpected(b.error());
    if (v.is_number()) return Value(v.to_double());
    if (v.is_string()) {
        std::string s(text::strip(v.as_string(), true, true));
        char* end = nullptr;
        double d = std::strtod(s.c_str(), &end);
        // As in filter_int, trailing characters make the text unreadable as a number and lead to
        // the default, here 0.0 unless given.
        if (!s.empty() && end && *end == '\0') return Value(d);
    }
    return b->has(0) ? *b->get(0) : Value(0.0);
}

CallResult<Value> filter_list(CallContext&, const Value& v, const Args&) {
    auto items = iterate(v);
    if (!items) return std::unexpected(items.error());
    // Copies the items into a new list, so a tuple comes back as an ordinary list.
    return Value(List(items->as_list()));
}

CallResult<Value> filter_reverse(CallContext&, const Value& v, const Args&) {
    if (v.is_string()) {
        std::vector<std::size_t> offsets;
        std::string_view s = v.as_string();
        text::code_point_offsets(s, offsets);
        std::string out;
        // Goes backwards by code point and copies each one's bytes in their order, as reversing
        // single bytes would break multi-byte characters. It relies on the offsets holding the end
        // position even for an empty text, or size() - 1 would wrap around.
        for (std::size_t i = offsets.size() - 1; i > 0; --i) out.append(s.substr(offsets[i - 1], offsets[i] - offsets[i - 1]));
        // The safe mark is dropped on purpose of correctness: reversed HTML is no longer HTML.
        return Value(std::move(out));
    }
    auto items = iterate(v);
    if (!items) return std::unexpected(items.error());
    List out(items->as_list().rbegin(), items->as_list().rend());
    return Value(std::move(out));
}

CallResult<Value> filter_items(CallContext&, const Value& v, const Args&) {
    // A missing mapping gives no pairs, so a loop over it simply does not run.
    if (v.is_undefined()) return Value(List{});
    if (v.kind() != Value::Kind::Map) return std::unexpected(call_error("can only get item pairs from a mapping"));
    List out;
    // Pairs come out in the map's insertion order, as tuples of key and value that a loop can
    // unpack into two names.
    for (const auto& [k, x] : v.as_map()) out.push_back(Value::tuple({Value(k), x}));
    return Value(std::move(out));
}

CallResult<Value> filter_wordcount(CallContext&, const Value& v, const Args&) {
    std::string s = v.to_string();
    std::int64_t words = 0;
    bool in_word = false;
    for (unsigned char c : s) {
        // Bytes from 0x80 up belong to UTF-8 sequences and count as word characters, so "naïve" is
        // one word. An apostrophe separates, so "don't" counts as two.
        bool word_char = std::isalnum(c) || c == '_' || c >= 0x80;
        if (word_char && !in_word) ++words;
        in_word = word_char;
    }
    return Value(words);
}

// A map becomes a query string of key=value pairs; any other value is encoded as a path. The
// difference is the slash: "a b/c" gives "a%20b/c", while the map {"q": "a b/c"} gives
// "q=a%20b%2Fc".
CallResult<Value> filter_urlencode(CallContext&, const Value& v, const Args&) {
    auto encode = [](std::string_view s, bool for_query) {
        std::string out;
        // Works on bytes, so a multi-byte character becomes several %XX groups. They are read as
        // unsigned because isalnum() is not defined for negative values.
        for (unsigned char c : s) {
            if (std::isalnum(c) || c == '_' || c == '.' || c == '-' || c == '~' || (!for_query && c == '/')) out += static_cast<char>(c);
            else out += fmt::format("%{:02X}", c);
        }
        return out;
    };
    if (v.kind() == Value::Kind::Map) {
        std::string out;
        for (const auto& [k, x] : v.as_map()) {
            if (!out.empty()) out += '&';
            out += encode(k, true) + "=" + encode(x.to_string(), true);
        }
        return Value(std::move(out));
    }
    return Value(encode(v.is_string() ? std::string(v.as_string()) : v.to_string(), false));
}

CallResult<Value> filter_sum(CallContext&, const Value& v, const Args& args) {
    auto b = bind_args(args, Names2{"attribute", "start"}, "sum");
    if (!b) return std::unexpected(b.error());
    auto items = iterate(v);
    if (!items) return std::unexpected(items.error());
    Value total = b->has(1) ? *b->get(1) : Value(0);
    for (const auto& item : items->as_list()) {
        Value x = b->has(0) ? item.get_attr(b->get(0)->to_string()) : item;
        // Uses the same addition as the template's + operator, so items that cannot be added stop
        // the sum with its error. With start 10 and items 2 and 3 the total goes 10, 12, 15;
        // without items the start value is returned.
        auto r = apply_binary(BinaryOp::Add, total, x);
        if (!r) return r;
        total = std::move(*r);
    }
    return total;
}

CallResult<Value> filter_attr(CallContext&, const Value& v, const Args& args) {
    // The name is taken from the first positional argument only; a keyword argument does not
    // count.
    if (args.positional.empty()) return std::unexpected(call_error("attr() needs a name"));
    return v.get_attr(args.positional[0].to_string());
}

// Works in two ways: with the keyword attribute it picks that attribute from each item, otherwise
// the first positional argument names a filter to apply to each. The attribute wins when both are
// given, and with neither the items are returned as a list.
CallResult<Value> filter_map(CallContext& ctx, const Value& v, const Args& args) {
    auto items = iterate(v);
    if (!items) return std::unexpected(items.error());
    const Value* attribute = nullptr;
    const Value* fallback = nullptr;
    for (const auto& kw : args.keyword) {
        if (kw.name == "attribute") attribute = &kw.value;
        else if (kw.name == "default") fallback = &kw.value;
    }
    List out;
    if (attribute) {
        for (const auto& item : items->as_list()) {
            Value x = item.get_attr(attribute->to_string());
            // The default stands in only for an undefined attribute; one that is none or empty is
            // kept.
            out.push_back(x.is_undefined() && fallback ? *fallback : x);
        }
        return Value(std::move(out));
    }
    if (args.positional.empty()) return Value(List(items->as_list()));
    // Looked up in the environment at rendering time, so filters added by the application can be
    // used here as well as the built-in ones.
    const Filter* filter = ctx.environment().find_filter(args.positional[0].to_string());
    if (!filter) return std::unexpected(call_error(fmt::format("no filter named '{}'", args.positional[0].to_string())));
    // The arguments after the filter's name become that filter's own: map("join", ", ") calls join
    // with ", " on each item.
    Args rest{args.positional.subspan(1), {}};
    for (const auto& item : items->as_list()) {
        auto r = (*filter)(ctx, item, rest);
        if (!r) return r;
        out.push_back(std::move(*r));
    }
    return Value(std::move(out));
}

// Shared by select, reject, selectattr and rejectattr. The positional arguments are read in order:
// the attribute when by_attribute is set, then an optional test name, then the test's arguments.
// With ("n", "divisibleby", 3) the attribute is "n", and the test receives 3.
CallResult<Value> select_items(CallContext& ctx, const Value& v, const Args& args, bool keep, bool by_attribute) {
    auto items = iterate(v);
    if (!items) return std::unexpected(items.error());
    std::size_t next = 0;
    std::string attribute;
    if (by_attribute) {
        if (args.positional.empty()) return std::unexpected(call_error("missing attribute"));
        attribute = args.positional[next++].to_string();
    }
    const Test* test = nullptr;
    if (next < args.positional.size()) {
        test = ctx.environment().find_test(args.positional[next].to_string());
        if (!test) return std::unexpected(call_error(fmt::format("no test named '{}'", args.positional[next].to_string())));
        ++next;
    }
    Args rest{args.positional.subspan(next), args.keyword};
    List out;
    for (const auto& item : items->as_list()) {
        Value subject = by_attribute ? item.get_attr(attribute) : item;
        // Without a test name, the subject's truth decides.
        bool pass = subject.truthy();
        if (test) {
            auto r = (*test)(ctx, subject, rest);
            if (!r) return std::unexpected(r.error());
            pass = *r;
        }
        // The item itself is kept, not the attribute that was tested. Comparing with keep lets the
        // same loop serve the rejecting filters.
        if (pass == keep) out.push_back(item);
    }
    return Value(std::move(out));
}

// Computes each item's key once, sorts the pairs by key and then returns the items alone. Texts
// are compared in lower case unless case_sensitive is set, and items with equal keys keep their
// original order.
CallResult<Value> filter_sort(CallContext&, const Value& v, const Args& args) {
    auto b = bind_args(args, Names3{"reverse", "case_sensitive", "attribute"}, "sort");
    if (!b) return std::unexpected(b.error());
    auto items = iterate(v);
    if (!items) return std::unexpected(items.error());
    bool reverse = b->has(0) && b->get(0)->truthy();
    bool case_sensitive = b->has(1) && b->get(1)->truthy();
    std::string attribute = b->has(2) ? b->get(2)->to_string() : "";
    auto key = [&](const Value& x) {
        Value k = attribute.empty() ? x : x.get_attr(attribute);
        if (!case_sensitive && k.is_string()) return Value(text::lower(k.as_string()));
        return k;
    };
    std::vector<std::pair<Value, Value>> keyed;
    for (const auto& item : items->as_list()) keyed.emplace_back(key(item), item);
    std::optional<CallError> failure;
    std::stable_sort(keyed.begin(), keyed.end(), [&](const auto& a, const auto& c) {
        auto r = compare_values(a.first, c.first);
        if (!r) {
            // The comparator can return only a bool, so an error such as two kinds that cannot be
            // ordered is stored here and returned after the sort, whose result is then discarded.
            failure = r.error();
            return false;
        }
        // Reversing the comparison, rather than the finished list, keeps equal items in their
        // original order in both directions. Both comparisons are strict, as std::stable_sort
        // requires.
        return reverse ? *r > 0 : *r < 0;
    });
    if (failure) return std::unexpected(*failure);
    List out;
    for (auto& [k, item] : keyed) out.push_back(std::move(item));
    return Value(std::move(out));
}

CallResult<Value> filter_batch(CallContext&, const Value& v, const Args& args) {
    auto b = bind_args(args, Names2{"linecount", "fill_with"}, "batch");
    if (!b) return std::unexpected(b.error());
    // Checked before the conversion to an unsigned size, where a negative number would turn into a
    // huge one; a size of 0 would never match a row's length.
    if (!b->has(0) || b->get(0)->kind() != Value::Kind::Int || b->get(0)->as_int() <= 0)
        return std::unexpected(call_error("batch() needs a positive size"));
    auto size = static_cast<std::size_t>(b->get(0)->as_int());
    auto items = iterate(v);
    if (!items) return std::unexpected(items.error());
    List out, current;
    for (const auto& item : items->as_list()) {
        current.push_back(item);
        // Hands the full row over and leaves an empty one for the following items.
        if (current.size() == size) out.emplace_back(std::exchange(current, {}));
    }
    if (!current.empty()) {
        // Only the last row can be short, and it is padded only when fill_with was given: five
        // items in rows of 2 with fill "x" end with [5, "x"], and without it with [5].
        if (b->get(1)) current.resize(size, *b->get(1));
        out.emplace_back(std::move(current));
    }
    return Value(std::move(out));
}

// Finds the smallest or largest item by the same kind of key that filter_sort uses, but returns
// the original item: the minimum of "b" and "A" is "A", although "a" was compared.
CallResult<Value> extreme(const Value& v, const Args& args, bool want_max) {
    auto b = bind_args(args, Names2{"case_sensitive", "attribute"}, want_max ? "max" : "min");
    if (!b) return std::unexpected(b.error());
    auto items = iterate(v);
    if (!items) return std::unexpected(items.error());
    const List& list = items->as_list();
    // As with first and last, an empty sequence gives undefined rather than an error.
    if (list.empty()) return Value::undefined(want_max ? "max" : "min", "empty sequence");
    std::string attribute = b->has(1) ? b->get(1)->to_string() : "";
    bool case_sensitive = b->has(0) && b->get(0)->truthy();
    auto key = [&](const Value& x) {
        Value k = attribute.empty() ? x : x.get_attr(attribute);
        if (!case_sensitive && k.is_string()) return Value(text::lower(k.as_string()));
        return k;
    };
    std::size_t best = 0;
    for (std::size_t i = 1; i < list.size(); ++i) {
        auto r = compare_values(key(list[i]), key(list[best]));
        if (!r) return std::unexpected(r.error());
        // The strict comparison means that the earliest of several equal items wins.
        if (want_max ? *r > 0 : *r < 0) best = i;
    }
    return list[best];
}

}  // namespace

// Registers the filters under the names templates use; the short forms e and d, and count, share
// the function of the longer name. Filters built on a shared helper go through a small lambda that
// fixes the helper's flags, because the Filter signature has no place for them.
void add_builtin_filters(Environment& env) {
    env.add_filter("escape", filter_escape);
    env.add_filter("e", filter_escape);
    env.add_filter("forceescape", filter_forceescape);
    env.add_filter("safe", filter_safe);
    env.add_filter("default", filter_default);
    env.add_filter("d", filter_default);
    env.add_filter("length", filter_length);
    env.add_filter("count", filter_length);
    env.add_filter("trim", filter_trim);
    env.add_filter("string", filter_string);
    env.add_filter("lower", filter_lower);
    env.add_filter("upper", filter_upper);
    env.add_filter("capitalize", filter_capitalize);
    env.add_filter("title", filter_title);
    env.add_filter("round", filter_round);
    env.add_filter("join", filter_join);
    env.add_filter("first", filter_first);
    env.add_filter("last", filter_last);
    env.add_filter("replace", filter_replace);
    env.add_filter("tojson", filter_tojson);
    env.add_filter("truncate", filter_truncate);
    env.add_filter("striptags", filter_striptags);
    env.add_filter("filesizeformat", filter_filesizeformat);
    env.add_filter("abs", filter_abs);
    env.add_filter("int", filter_int);
    env.add_filter("float", filter_float);
    env.add_filter("list", filter_list);
    env.add_filter("reverse", filter_reverse);
    env.add_filter("items", filter_items);
    env.add_filter("wordcount", filter_wordcount);
    env.add_filter("urlencode", filter_urlencode);
    env.add_filter("sum", filter_sum);
    env.add_filter("attr", filter_attr);
    env.add_filter("map", filter_map);
    // The two flags are keep and by_attribute, so these four lines cover each combination of
    // keeping or dropping items and testing the item or its attribute.
    env.add_filter("select", [](CallContext& c, const Value& v, const Args& a) { return select_items(c, v, a, true, false); });
    env.add_filter("reject", [](CallContext& c, const Value& v, const Args& a) { return select_items(c, v, a, false, false); });
    env.add_filter("selectattr", [](CallContext& c, const Value& v, const Args& a) { return select_items(c, v, a, true, true); });
    env.add_filter("rejectattr", [](CallContext& c, const Value& v, const Args& a) { return select_items(c, v, a, false, true); });
    env.add_filter("sort", filter_sort);
    env.add_filter("batch", filter_batch);
    env.add_filter("min", [](CallContext&, const Value& v, const Args& a) { return extreme(v, a, false); });
    env.add_filter("max", [](CallContext&, const Value& v, const Args& a) { return extreme(v, a, true); });
}

}  // namespace platform::jinja
