#pragma once
// The form and query records of the content routes, each read by platform::http::Form or Query before
// its handler runs (refusals are plain text with their status). Field order is the reading order of
// the missing-field checks.

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/http/server/form.hpp"

namespace html_router::routes {

namespace http = platform::http;
using http::FormField;

struct PatchTextContentParams {
    std::string context;
    std::string category;
    std::string text;
    static constexpr std::array fields{FormField<PatchTextContentParams>{"context", &PatchTextContentParams::context},
                                       FormField<PatchTextContentParams>{"category", &PatchTextContentParams::category},
                                       FormField<PatchTextContentParams>{"text", &PatchTextContentParams::text}};
};

struct ContentFilterParams {
    std::optional<std::string> category;
    std::optional<std::uint64_t> page;
    static constexpr std::array fields{FormField<ContentFilterParams>{"category", &ContentFilterParams::category},
                                       FormField<ContentFilterParams>{"page", &ContentFilterParams::page}};
};

}  // namespace html_router::routes
