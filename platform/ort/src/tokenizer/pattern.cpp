#include "tokenizer/pattern.hpp"

#include <oniguruma.h>

#include <mutex>

namespace platform::ort::tokenizer {

namespace {

void initialise_once() {
    static std::once_flag once;
    std::call_once(once, [] {
        OnigEncoding encodings[] = {ONIG_ENCODING_UTF8};
        onig_initialize(encodings, 1);
    });
}

std::size_t utf8_length(unsigned char lead) {
    if (lead < 0x80) return 1;
    if ((lead >> 5) == 0x6) return 2;
    if ((lead >> 4) == 0xE) return 3;
    if ((lead >> 3) == 0x1E) return 4;
    return 1;
}

}  // namespace

struct Pattern::Compiled {
    OnigRegex regex = nullptr;
    ~Compiled() {
        if (regex) onig_free(regex);
    }
};

Result<Pattern> Pattern::compile(std::string_view pattern) {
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
    return Pattern(std::move(compiled));
}

Result<Pattern> Pattern::literal(std::string_view text) {
    std::string escaped;
    for (char c : text) {
        if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) escaped += '\\';
        escaped += c;
    }
    return compile(escaped);
}

void Pattern::replace_all(std::string_view text, std::string_view content, std::string& out) const {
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
            at = from + utf8_length(static_cast<unsigned char>(text[from]));
        }
    }
    out.append(text.substr(last));
}

}  // namespace platform::ort::tokenizer
