#pragma once
// The sign-in guard of the protected routes, and RequireUser, with which a handler asks for the
// signed-in user. Without one, both answer with a redirect to "/signin" (303, or "HX-Redirect"
// for htmx, once the response middleware has rendered it).

#include <expected>

#include "html_router/session/auth_session.hpp"
#include "platform/http/server/request.hpp"
#include "platform/http/server/response.hpp"
#include "platform/http/server/router.hpp"

namespace html_router::middlewares {

using session::User;

// A route layer: lets the request through only with a signed-in user, whom it stores in the
// request's extensions for RequireUser. 500 when the authentication session layer is missing.
platform::http::Middleware auth_middleware();

// The signed-in user of the request, a copy of the one the guard stored.
class RequireUser {
public:
    explicit RequireUser(User user) : user_(std::move(user)) {}
    const User& operator*() const { return user_; }
    const User* operator->() const { return &user_; }

    static std::expected<RequireUser, platform::http::Response> from_request(platform::http::Request& request);

private:
    User user_;
};

}  // namespace html_router::middlewares

namespace html_router {
using middlewares::RequireUser;
}
