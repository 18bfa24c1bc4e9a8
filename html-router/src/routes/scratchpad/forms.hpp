#pragma once
// The form and query records of the scratchpad routes, each read by platform::http::Form or Query before
// its handler runs (refusals are plain text with their status). Field order is the reading order of
// the missing-field checks.

#include <array>
#include <optional>
#include <string>

#include "platform/http/server/form.hpp"

namespace html_router::routes {

namespace http = platform::http;
using http::FormField;

struct ScratchpadTitleForm {
    std::string title;
    static constexpr std::array fields{FormField<ScratchpadTitleForm>{"title", &ScratchpadTitleForm::title}};
};

struct AutoSaveForm {
    std::string content;
    static constexpr std::array fields{FormField<AutoSaveForm>{"content", &AutoSaveForm::content}};
};

struct EditTitleQuery {
    std::optional<bool> edit_title;
    static constexpr std::array fields{FormField<EditTitleQuery>{"edit_title", &EditTitleQuery::edit_title}};
};

}  // namespace html_router::routes
