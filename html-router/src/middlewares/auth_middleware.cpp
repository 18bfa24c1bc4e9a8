/*
 * Guards routes that need a signed-in user. The middleware reads the AuthSession and copies its
 * user into the request's extensions, where RequireUser::from_request later finds it; without a
 * user, both answer with the redirect.
 */
#include "html_router/middlewares/auth_middleware.hpp"

#include "html_router/template_response.hpp"

namespace html_router::middlewares {
namespace {

namespace http = platform::http;

// Still an unrendered TemplateResponse, so the response middleware must sit outside to choose
// between a 303 and HX-Redirect.
http::Response to_signin() { return into_response(TemplateResponse::redirect("/signin")); }

}  // namespace

http::Middleware auth_middleware() {
    return [](http::Request& request, const http::Endpoint& next) -> asio::awaitable<http::Response> {
        const auto* auth = request.extensions().get<session::AuthSession>();
        if (!auth)
            co_return http::Response::text(
                http::beast_http::status::internal_server_error,
                "Can't extract auth session. Is the authentication session layer installed?");
        if (!auth->current_user()) co_return to_signin();
        request.extensions().insert(*auth->current_user());
        co_return co_await next(request);
    };
}

std::expected<RequireUser, http::Response> RequireUser::from_request(http::Request& request) {
    if (const auto* user = request.extensions().get<User>()) return RequireUser(*user);
    return std::unexpected(to_signin());
}

}  // namespace html_router::middlewares
