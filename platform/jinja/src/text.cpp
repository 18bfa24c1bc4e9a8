/*
 * Measures, trims, re-cases and prints UTF-8 text by code point rather than by byte. Nearly all of
 * it walks a string with utf8::decode_or_replacement, which takes a byte position by reference and
 * moves it past what it read, so each loop advances through that call. Results are new strings or
 * appended output, except for strip, which returns a view into its argument. Nothing here keeps
 * state between calls.
 */
#include "text.hpp"

#include "platform/text/unicode.hpp"

#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/locid.h>

#include <charconv>
#include <cmath>
#include <cstdio>

namespace platform::jinja::text {

std::size_t code_point_count(std::string_view s) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < s.size(); ++n) utf8::decode_or_replacement(s, i);
    return n;
}

// The extra final entry lets a caller slice code point i as offsets[i] to offsets[i + 1] without a
// special case for the last one. An empty string gives just {0}, so the count is offsets.size() -
// 1 and never underflows.
void code_point_offsets(std::string_view s, std::vector<std::size_t>& offsets) {
    offsets.clear();
    for (std::size_t i = 0; i < s.size(); utf8::decode_or_replacement(s, i)) offsets.push_back(i);
    offsets.push_back(s.size());
}

bool is_space(char32_t cp) {
    // 0x1C to 0x1F are listed by hand because Python strips them, while the Unicode White_Space
    // property used below leaves them out.
    if (cp < 0x80) return cp == ' ' || (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x1F);
    return u_isUWhiteSpace(static_cast<UChar32>(cp));
}

// The result points into s, so the caller must keep that storage alive.
std::string_view strip(std::string_view s, bool left, bool right) {
    std::size_t begin = 0, end = s.size();
    if (left) {
        while (begin < end) {
            std::size_t next = begin;
            if (!is_space(utf8::decode_or_replacement(s, next))) break;
            begin = next;
        }
    }
    if (right) {
        while (end > begin) {
            // UTF-8 can't be decoded backwards, so step back over continuation bytes (10xxxxxx) to
            // the lead byte and decode forward from there. The bound at begin stops the walk from
            // re-reading what the left pass removed.
            std::size_t start = end - 1;
            while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
            std::size_t probe = start;
            if (!is_space(utf8::decode_or_replacement(s, probe))) break;
            end = start;
        }
    }
    return s.substr(begin, end - begin);
}

std::string strip_chars(std::string_view s, std::string_view chars) {
    std::vector<char32_t> set;
    for (std::size_t i = 0; i < chars.size();) set.push_back(utf8::decode_or_replacement(chars, i));
    auto in_set = [&](char32_t c) {
        for (char32_t x : set)
            if (x == c) return true;
        return false;
    };
    std::vector<std::size_t> offsets;
    code_point_offsets(s, offsets);
    // Here first and last are code point indexes, not bytes. Empty input makes both 0, so neither
    // loop runs and the result is empty.
    std::size_t first = 0, last = offsets.size() - 1;
    while (first < last) {
        std::size_t p = offsets[first];
        if (!in_set(utf8::decode_or_replacement(s, p))) break;
        ++first;
    }
    while (last > first) {
        std::size_t p = offsets[last - 1];
        if (!in_set(utf8::decode_or_replacement(s, p))) break;
        --last;
    }
    return std::string(s.substr(offsets[first], offsets[last] - offsets[first]));
}

namespace {
bool is_ascii(std::string_view s) {
    for (unsigned char c : s)
        if (c >= 0x80) return false;
    return true;
}
std::string map_case(std::string_view s, bool to_upper) {
    // ASCII needs no conversion to UTF-16 and back, and its length stays the same. Other text goes
    // through ICU, where the length can change: "ß" uppercases to "SS".
    if (is_ascii(s)) {
        std::string out(s);
        for (char& c : out) {
            if (to_upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
            if (!to_upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
        }
        return out;
    }
    auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
    // The root locale keeps the result independent of the host's language, such as Turkish rules
    // for i.
    if (to_upper)
        u.toUpper(icu::Locale::getRoot());
    else
        u.toLower(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}
}  // namespace

std::string lower(std::string_view s) { return map_case(s, false); }
std::string upper(std::string_view s) { return map_case(s, true); }

std::string format_float(double d) {
    if (std::isnan(d)) return "nan";
    if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
    char buf[64];
    // With no precision given, to_chars yields the shortest digits that read back as d. The rest
    // only rearranges them: 123.5 arrives as "1.235e+02".
    auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    bool negative = false;
    if (!sci.empty() && sci[0] == '-') {
        negative = true;
        sci.remove_prefix(1);
    }
    auto epos = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, epos))
        if (c != '.') digits += c;
    int exponent = 0;
    // from_chars rejects a leading '+', so it is skipped; a '-' is left for it to parse.
    std::from_chars(sci.data() + epos + 1 + (sci[epos + 1] == '+'), sci.data() + sci.size(), exponent);
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
    // The decimal point falls after this many digits: 123.5 has digits "1235" and decpt 3.
    int decpt = exponent + 1;
    std::string out = negative ? "-" : "";
    auto ndigits = static_cast<int>(digits.size());
    // Fixed notation covers decpt -3 to 16. So 0.0001 (decpt -3) prints as "0.0001", but 0.00001
    // gives "1e-05" and 1e16 (decpt 17) gives "1e+16".
    if (decpt > -4 && decpt <= 16) {
        if (decpt <= 0) {
            out += "0.";
            out.append(static_cast<std::size_t>(-decpt), '0');
            out += digits;
        } else if (decpt >= ndigits) {
            out += digits;
            // Zeros fill the gap up to the point: 100 has digits "1" and decpt 3, giving "100.0".
            out.append(static_cast<std::size_t>(decpt - ndigits), '0');
            out += ".0";
        } else {
            out += digits.substr(0, static_cast<std::size_t>(decpt));
            out += '.';
            out += digits.substr(static_cast<std::size_t>(decpt));
        }
        return out;
    }
    out += digits[0];
    if (ndigits > 1) {
        out += '.';
        out += digits.substr(1);
    }
    int e = decpt - 1;
    char ebuf[16];
    std::snprintf(ebuf, sizeof ebuf, "e%c%02d", e < 0 ? '-' : '+', e < 0 ? -e : e);
    out += ebuf;
    return out;
}

void append_string_repr(std::string_view s, std::string& out) {
    char quote = '\'';
    // Double quotes are used only when they avoid escaping: it's becomes "it's". With both kinds
    // present, single quotes stay and the inner ones are escaped.
    if (s.find('\'') != std::string_view::npos && s.find('"') == std::string_view::npos) quote = '"';
    out += quote;
    for (std::size_t i = 0; i < s.size();) {
        std::size_t start = i;
        char32_t cp = utf8::decode_or_replacement(s, i);
        if (cp == static_cast<char32_t>(quote) || cp == '\\') {
            out += '\\';
            out += static_cast<char>(cp);
        } else if (cp == '\n') {
            out += "\\n";
        } else if (cp == '\r') {
            out += "\\r";
        } else if (cp == '\t') {
            out += "\\t";
        } else if (platform::text::is_control(cp)) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(cp));
            out += buf;
        } else {
            // Copies the source bytes instead of re-encoding cp, so input that decoded to a
            // replacement keeps its original bytes.
            out.append(s.substr(start, i - start));
        }
    }
    out += quote;
}

}  // namespace platform::jinja::text
