#pragma once
// The form and query records of the auth routes, each read by platform::http::Form or Query before
// its handler runs (refusals are plain text with their status). Field order is the reading order of
// the missing-field checks.

#include <array>
#include <optional>
#include <string>

#include "platform/http/server/form.hpp"

namespace html_router::routes {

namespace http = platform::http;
using http::FormField;

struct SignInParams {
    std::string email;
    std::string password;
    std::optional<std::string> remember_me;
    static constexpr std::array fields{FormField<SignInParams>{"email", &SignInParams::email},
                                       FormField<SignInParams>{"password", &SignInParams::password},
                                       FormField<SignInParams>{"remember_me", &SignInParams::remember_me}};
};

struct SignupParams {
    std::string email;
    std::string password;
    std::string timezone;
    static constexpr std::array fields{FormField<SignupParams>{"email", &SignupParams::email},
                                       FormField<SignupParams>{"password", &SignupParams::password},
                                       FormField<SignupParams>{"timezone", &SignupParams::timezone}};
};

}  // namespace html_router::routes
