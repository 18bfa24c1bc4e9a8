#pragma once
// The form and query records of the search routes, each read by platform::http::Form or Query before
// its handler runs (refusals are plain text with their status). Field order is the reading order of
// the missing-field checks.

#include <array>
#include <optional>
#include <string>

#include "platform/http/server/form.hpp"

namespace html_router::routes {

namespace http = platform::http;
using http::FormField;

struct SearchParams {
    std::optional<std::string> query;
    static constexpr std::array fields{
        FormField<SearchParams>{"query", &SearchParams::query, http::FieldKind::OptionalTextBlankAsNone}};
};

}  // namespace html_router::routes
