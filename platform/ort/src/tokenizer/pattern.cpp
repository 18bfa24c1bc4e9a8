#include "tokenizer/pattern.hpp"

#include <oniguruma.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>

#include "tokenizer/utf8.hpp"

namespace platform::ort::tokenizer {

namespace {

constexpr const char* kMetacharacters = "\\^$.|?*+()[]{}";

void initialise_once() {
    static std::once_flag once;
    std::call_once(once, [] {
        OnigEncoding encodings[] = {ONIG_ENCODING_UTF8};
        onig_initialize(encodings, 1);
    });
}

// A pattern simple enough to match without the regular expression engine: one ASCII character
// repeated (" {2,}", the usual space folding), or a literal. On valid UTF-8 both match as the
// engine does, since such matches can only start where a character starts.
struct Run {
    char c;
    std::size_t min, max;
};

std::optional<std::size_t> number(std::string_view text) {
    if (text.empty() || text.size() > 6) return std::nullopt;
    std::size_t n = 0;
    for (char d : text) {
        if (d < '0' || d > '9') return std::nullopt;
        n = n * 10 + static_cast<std::size_t>(d - '0');
    }
    return n;
}

std::optional<Run> run_of(std::string_view pattern) {
    constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();
    if (pattern.size() < 2) return std::nullopt;
    const char c = pattern[0];
    if (c < ' ' || c > '~' || std::string_view(kMetacharacters).find(c) != std::string_view::npos) return std::nullopt;
    const std::string_view quantifier = pattern.substr(1);
    if (quantifier == "+") return Run{c, 1, kUnbounded};
    if (quantifier == "*") return Run{c, 0, kUnbounded};
    if (quantifier == "?") return Run{c, 0, 1};
    if (quantifier.front() != '{' || quantifier.back() != '}') return std::nullopt;
    const std::string_view inside = quantifier.substr(1, quantifier.size() - 2);
    const auto comma = inside.find(',');
    const auto low = number(inside.substr(0, comma));
    if (!low) return std::nullopt;
    if (comma == std::string_view::npos) return Run{c, *low, *low};
    if (comma + 1 == inside.size()) return Run{c, *low, kUnbounded};
    const auto high = number(inside.substr(comma + 1));
    if (!high || *high < *low) return std::nullopt;
    return Run{c, *low, *high};
}

}  // namespace

struct Pattern::Compiled {
    OnigRegex regex = nullptr;
    std::optional<Run> run;
    std::optional<std::string> literal;
    ~Compiled() {
        if (regex) onig_free(regex);
    }
};

namespace {

// Appends text to out with each run of at least run.min of run.c, at most run.max at a time,
// replaced by content; false, with nothing appended, when there is none. A run shorter than the
// minimum matches nowhere inside it either; an empty match replaces nothing, so a minimum of 0
// acts as 1.
bool replace_runs(const Run& run, std::string_view text, std::string_view content, std::string& out) {
    if (run.max == 0) return false;
    const std::size_t min = std::max<std::size_t>(1, run.min);
    const std::size_t n = text.size();
    std::size_t last = 0;
    bool replaced = false;
    const std::uint64_t repeated = 0x0101010101010101ull * static_cast<unsigned char>(run.c);
    for (std::size_t at = 0; at < n;) {
        // Eight bytes at a time past those where no run can start: for a minimum of two or more,
        // where no byte and the one after it are both the character.
        while (at + 9 <= n) {
            std::uint64_t x, y;
            std::memcpy(&x, text.data() + at, 8);
            std::memcpy(&y, text.data() + at + 1, 8);
            std::uint64_t z = x ^ repeated;
            if (min >= 2) z |= y ^ repeated;
            if ((z - 0x0101010101010101ull) & ~z & 0x8080808080808080ull) break;  // a zero byte: a candidate
            at += 8;
        }
        if (at >= n) break;
        if (text[at] != run.c) {
            ++at;
            continue;
        }
        std::size_t end = at;
        while (end < n && text[end] == run.c) ++end;
        while (end - at >= min) {
            const std::size_t to = at + std::min(run.max, end - at);
            out.append(text.substr(last, at - last));
            out.append(content);
            last = at = to;
            replaced = true;
        }
        at = end;
    }
    if (replaced) out.append(text.substr(last));
    return replaced;
}

bool replace_literal(std::string_view literal, std::string_view text, std::string_view content, std::string& out) {
    if (literal.empty()) return false;
    std::size_t last = 0;
    bool replaced = false;
    for (std::size_t at = text.find(literal); at != std::string_view::npos; at = text.find(literal, last)) {
        out.append(text.substr(last, at - last));
        out.append(content);
        last = at + literal.size();
        replaced = true;
    }
    if (replaced) out.append(text.substr(last));
    return replaced;
}

}  // namespace

Result<std::shared_ptr<Pattern::Compiled>> Pattern::engine(std::string_view pattern) {
    initialise_once();
    auto compiled = std::make_shared<Compiled>();
    OnigErrorInfo info;
    const auto* begin = reinterpret_cast<const OnigUChar*>(pattern.data());
    int r = onig_new(&compiled->regex, begin, begin + pattern.size(), ONIG_OPTION_NONE, ONIG_ENCODING_UTF8,
                     ONIG_SYNTAX_DEFAULT, &info);
    if (r != ONIG_NORMAL) {
        OnigUChar message[ONIG_MAX_ERROR_MESSAGE_LEN];
        onig_error_code_to_str(message, r, &info);
        compiled->regex = nullptr;
        return std::unexpected(Error{"invalid pattern \"" + std::string(pattern) +
                                     "\": " + reinterpret_cast<const char*>(message)});
    }
    return compiled;
}

Result<Pattern> Pattern::compile(std::string_view pattern) {
    auto compiled = engine(pattern);
    if (!compiled) return std::unexpected(compiled.error());
    (*compiled)->run = run_of(pattern);
    return Pattern(std::move(*compiled));
}

Result<Pattern> Pattern::literal(std::string_view text) {
    std::string escaped;
    for (char c : text) {
        if (std::string_view(kMetacharacters).find(c) != std::string_view::npos) escaped += '\\';
        escaped += c;
    }
    auto compiled = engine(escaped);
    if (!compiled) return std::unexpected(compiled.error());
    (*compiled)->literal = std::string(text);
    return Pattern(std::move(*compiled));
}

bool Pattern::replace_all(std::string_view text, std::string_view content, std::string& out) const {
    if ((compiled_->run || compiled_->literal) && utf8::is_valid(text)) {
        if (compiled_->run) return replace_runs(*compiled_->run, text, content, out);
        return replace_literal(*compiled_->literal, text, content, out);
    }
    // One match region per thread, kept for its life: a text costs no allocation.
    struct Region {
        OnigRegion* p = onig_region_new();
        ~Region() { onig_region_free(p, 1); }
    };
    thread_local Region region;
    const auto* begin = reinterpret_cast<const OnigUChar*>(text.data());
    const auto* end = begin + text.size();
    std::size_t last = 0;
    std::size_t at = 0;
    while (at <= text.size()) {
        int r = onig_search(compiled_->regex, begin, end, begin + at, end, region.p, ONIG_OPTION_NONE);
        if (r < 0) break;
        auto from = static_cast<std::size_t>(region.p->beg[0]);
        auto to = static_cast<std::size_t>(region.p->end[0]);
        if (to > from) {
            out.append(text.substr(last, from - last));
            out.append(content);
            last = at = to;
        } else {
            // An empty match replaces nothing; step over one character.
            if (from >= text.size()) break;
            at = from + utf8::lead_length(static_cast<unsigned char>(text[from]));
        }
    }
    out.append(text.substr(last));
    return true;
}

}  // namespace platform::ort::tokenizer
