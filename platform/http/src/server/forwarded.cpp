#include "platform/http/server/forwarded.hpp"

#include <algorithm>
#include <cctype>

namespace platform::http {
namespace {

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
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

std::string unquote(std::string_view value) {
    if (value.size() < 2 || value.front() != '"' || value.back() != '"') return std::string(value);
    std::string out;
    for (std::size_t i = 1; i + 1 < value.size(); ++i) {
        if (value[i] == '\\' && i + 2 < value.size()) ++i;
        out.push_back(value[i]);
    }
    return out;
}

// One parameter (host, proto) of the first element of a Forwarded header (RFC 7239).
std::optional<std::string> forwarded_parameter(const Request& request, std::string_view name) {
    auto header = request.header("Forwarded");
    if (!header) return std::nullopt;
    auto element = first_element(*header);
    while (!element.empty()) {
        auto semicolon = element.find(';');
        auto pair = trim(element.substr(0, semicolon));
        element = semicolon == std::string_view::npos ? std::string_view{} : element.substr(semicolon + 1);
        auto equals = pair.find('=');
        if (equals == std::string_view::npos || !equals_ignoring_case(trim(pair.substr(0, equals)), name)) continue;
        auto value = unquote(trim(pair.substr(equals + 1)));
        if (!value.empty()) return value;
    }
    return std::nullopt;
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
