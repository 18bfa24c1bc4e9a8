/*
 * Holds a parsed request: the constructor splits the target into path and query, and the lookups
 * return nothing when a name is absent. The body can be taken once, either as a source to stream
 * from or whole through read_body, which enforces the body limit.
 */
#include "platform/http/server/request.hpp"

namespace platform::http {

Request::Request(beast_http::verb method, std::string method_text, std::string target, unsigned version,
                 beast_http::fields headers)
    : method_(method),
      method_text_(std::move(method_text)),
      target_(std::move(target)),
      version_(version),
      headers_(std::move(headers)) {
    std::string_view whole = target_;
    // Absolute-form targets ("http://host/path") route by their path.
    if (!whole.starts_with('/')) {
        if (auto scheme = whole.find("://"); scheme != std::string_view::npos) {
            auto slash = whole.find('/', scheme + 3);
            whole = slash == std::string_view::npos ? std::string_view("/") : whole.substr(slash);
        }
    }
    if (auto mark = whole.find('?'); mark != std::string_view::npos) {
        path_ = whole.substr(0, mark);
        query_ = whole.substr(mark + 1);
    } else {
        path_ = whole;
    }
    if (auto hash = path_.find('#'); hash != std::string_view::npos) path_ = path_.substr(0, hash);
}

std::optional<std::string_view> Request::header(std::string_view name) const {
    auto it = headers_.find(name);
    if (it == headers_.end()) return std::nullopt;
    return std::string_view(it->value());
}

std::optional<std::string_view> Request::header(beast_http::field name) const {
    auto it = headers_.find(name);
    if (it == headers_.end()) return std::nullopt;
    return std::string_view(it->value());
}

// Gives the raw text, with percent escapes still in place, or null when the route has no such
// parameter.
const std::string* Request::path_param(std::string_view name) const {
    for (const auto& param : params_)
        if (param.name == name) return &param.raw;
    return nullptr;
}

BodySource* Request::take_body_source() {
    // The source is a single stream, so a second taker gets null instead of a body that is already
    // partly read.
    if (body_taken_) return nullptr;
    body_taken_ = true;
    return body_;
}

asio::awaitable<std::expected<std::string, BodyError>> Request::read_body() {
    BodySource* source = take_body_source();
    if (!source) co_return std::unexpected(BodyError{BodyError::Kind::Unreadable, "body already taken"});
    // Refused before a byte is read, so a client waiting on "100-continue" never sends it.
    if (auto announced = source->announced_length(); announced && *announced > body_limit_)
        co_return std::unexpected(BodyError{BodyError::Kind::TooLarge, "length limit exceeded"});
    std::string body;
    for (;;) {
        auto chunk = co_await source->read_chunk();
        if (!chunk) co_return std::unexpected(std::move(chunk.error()));
        if (chunk->empty()) break;
        // The announced length may be absent, so the bytes are counted too, before the chunk is
        // appended: the collected body never grows past the limit. A body of exactly the limit is
        // accepted.
        if (body.size() + chunk->size() > body_limit_)
            co_return std::unexpected(BodyError{BodyError::Kind::TooLarge, "length limit exceeded"});
        body.append(*chunk);
    }
    co_return body;
}

// Accepts tab and printable ASCII, 0x20 to 0x7E. Line breaks are refused, as they would end the
// header line; an empty value passes.
bool is_header_text(std::string_view value) {
    for (unsigned char c : value)
        if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
    return true;
}

}  // namespace platform::http
