#include "platform/http/server/forwarded.hpp"

#include <algorithm>
#include <cctype>

namespace platform::http {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t'; }

std::string_view trim(std::string_view text) {
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    return text;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
               return std::tolower(x) == std::tolower(y);
           });
}

// The text before the first comma that is not inside a quoted string: each proxy appends its own
// element, so the first one is what the outermost proxy saw from the browser.
std::string_view first_element(std::string_view list) {
    bool quoted = false;
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (list[i] == '"') quoted = !quoted;
        else if (list[i] == '\\' && quoted) ++i;
        else if (list[i] == ',' && !quoted) return trim(list.substr(0, i));
    }
    return trim(list);
}

// The quoted-string that starts at text[at], a quote, unescaped; `at` moves past its closing
// quote. None when it is not closed.
std::optional<std::string> quoted_string(std::string_view text, std::size_t& at) {
    std::string out;
    for (std::size_t i = at + 1; i < text.size(); ++i) {
        if (text[i] == '"') {
            at = i + 1;
            return out;
        }
        if (text[i] == '\\' && ++i == text.size()) break;
        out.push_back(text[i]);
    }
    return std::nullopt;
}

// The pairs of the first element of a Forwarded header (RFC 7239): name=token or
// name="quoted-string" with backslash escapes, ";" between pairs and "," between elements, neither
// of them inside quotes. Gives the first non-empty value of the pair called `name`; an element
// that does not read as that grammar gives none, as a value taken from a misread header could be
// any text the client sent inside quotes.
std::optional<std::string> forwarded_parameter(const Request& request, std::string_view name) {
    auto header = request.header("Forwarded");
    if (!header) return std::nullopt;
    std::string_view text = *header;
    std::size_t i = 0;
    auto skip_space = [&] {
        while (i < text.size() && is_space(text[i])) ++i;
    };
    std::optional<std::string> found;
    for (;;) {
        skip_space();
        auto key_start = i;
        while (i < text.size() && text[i] != '=' && text[i] != ';' && text[i] != ',') ++i;
        auto key = trim(text.substr(key_start, i - key_start));
        std::string value;
        if (i < text.size() && text[i] == '=') {
            ++i;
            skip_space();
            if (i < text.size() && text[i] == '"') {
                auto quoted = quoted_string(text, i);
                skip_space();
                if (!quoted || (i < text.size() && text[i] != ';' && text[i] != ',')) return std::nullopt;
                value = std::move(*quoted);
            } else {
                auto value_start = i;
                while (i < text.size() && text[i] != ';' && text[i] != ',') ++i;
                auto token = trim(text.substr(value_start, i - value_start));
                if (token.find_first_of("\"\\") != std::string_view::npos) return std::nullopt;
                value = std::string(token);
            }
        }
        if (!found && !value.empty() && equals_ignoring_case(key, name)) found = std::move(value);
        if (i >= text.size() || text[i] == ',') return found;
        ++i;
    }
}

std::optional<std::string> first_listed(const Request& request, std::string_view header) {
    auto value = request.header(header);
    if (!value) return std::nullopt;
    auto first = first_element(*value);
    if (first.empty()) return std::nullopt;
    return std::string(first);
}

}  // namespace

std::optional<std::string> public_host(const Request& request) {
    if (auto forwarded = first_listed(request, "X-Forwarded-Host")) return forwarded;
    if (auto forwarded = forwarded_parameter(request, "host")) return forwarded;
    if (auto host = request.header(beast_http::field::host)) return std::string(*host);
    return std::nullopt;
}

bool forwarded_https(const Request& request) {
    auto proto = first_listed(request, "X-Forwarded-Proto");
    if (!proto) proto = forwarded_parameter(request, "proto");
    return proto && equals_ignoring_case(*proto, "https");
}

}  // namespace platform::http
