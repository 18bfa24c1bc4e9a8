/*
 * Runs one coroutine per request: extract_api_key picks a key from the headers,
 * User::find_by_api_key resolves it, and the owner goes into the request before the next endpoint
 * runs. Each refusal returns early, so a protected handler never starts without a user.
 */
#include "api_router/middleware_api_auth.hpp"

#include "api_router/error.hpp"
#include "common/storage/types/user.hpp"

namespace api_router {
namespace {

namespace asio = boost::asio;
namespace http = platform::http;
using common::storage::types::User;

constexpr std::string_view kBearer = "Bearer ";

std::string_view trim_blanks(std::string_view text) {
    auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return text;
}

}  // namespace

std::optional<std::string> extract_api_key(const http::Request& request) {
    // An unusable X-API-Key falls through to Authorization, but an empty one is returned as it is
    // and is then refused, even beside a good Bearer token.
    if (auto key = request.header("X-API-Key"); key && platform::http::is_header_text(*key)) return std::string(*key);
    auto authorization = request.header(http::beast_http::field::authorization);
    if (!authorization || !platform::http::is_header_text(*authorization) || !authorization->starts_with(kBearer)) return std::nullopt;
    return std::string(trim_blanks(authorization->substr(kBearer.size())));
}

http::Middleware api_auth(std::shared_ptr<const ApiState> state) {
    // The coroutine reads state through the closure, so the stored middleware must outlive each
    // call it started.
    return [state = std::move(state)](http::Request& request,
                                      const http::Endpoint& next) -> asio::awaitable<http::Response> {
        auto key = extract_api_key(request);
        // No account holds an empty key: nothing to look up.
        if (!key || key->empty()) co_return into_response(ApiError::unauthorized());
        auto owner = co_await User::find_by_api_key(std::move(*key), state->db());
        // Two layers are unwrapped in turn: the outer one is empty when the query failed, the
        // inner one when no user holds the key.
        if (!owner) co_return into_response(ApiError::from(owner.error()));
        if (!*owner) co_return into_response(ApiError::unauthorized());
        request.extensions().insert(std::move(**owner));
        co_return co_await next(request);
    };
}

}  // namespace api_router
