#pragma once
// The form and query records of the account routes, each read by platform::http::Form or Query before
// its handler runs (refusals are plain text with their status). Field order is the reading order of
// the missing-field checks.

#include <array>
#include <string>

#include "platform/http/server/form.hpp"

namespace html_router::routes {

namespace http = platform::http;
using http::FormField;

struct TimezoneForm {
    std::string timezone;
    static constexpr std::array fields{FormField<TimezoneForm>{"timezone", &TimezoneForm::timezone}};
};

struct ChangePasswordParams {
    std::string old_password;
    std::string new_password;
    static constexpr std::array fields{
        FormField<ChangePasswordParams>{"old_password", &ChangePasswordParams::old_password},
        FormField<ChangePasswordParams>{"new_password", &ChangePasswordParams::new_password}};
};

}  // namespace html_router::routes
