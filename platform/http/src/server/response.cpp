/*
 * Builds responses and reads them back. A content type is set on construction, and header lookups
 * return views into the response's own fields, so they last only as long as those fields stay
 * unchanged.
 */
#include "platform/http/server/response.hpp"

namespace platform::http {

Response::Response(beast_http::status status, std::string_view content_type, Body body)
    : status_(status), body_(std::move(body)) {
    headers_.set(beast_http::field::content_type, content_type);
}

Response Response::text(beast_http::status status, std::string body) {
    return Response(status, "text/plain; charset=utf-8", std::move(body));
}

std::optional<std::string_view> Response::header(beast_http::field name) const {
    auto it = headers_.find(name);
    if (it == headers_.end()) return std::nullopt;
    return std::string_view(it->value());
}

std::optional<std::string_view> Response::header(std::string_view name) const {
    auto it = headers_.find(name);
    if (it == headers_.end()) return std::nullopt;
    return std::string_view(it->value());
}

// Gives the bytes when they are held in memory, owned or static; for another kind of body there is
// none to show, which differs from an empty view.
std::optional<std::string_view> Response::fixed_body() const {
    if (auto* owned = std::get_if<std::string>(&body_)) return std::string_view(*owned);
    if (auto* fixed = std::get_if<StaticBytes>(&body_)) return fixed->bytes;
    return std::nullopt;
}

}  // namespace platform::http
