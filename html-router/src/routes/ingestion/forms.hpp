#pragma once
// The form and query records of the ingestion routes, each read by platform::http::Form or Query before
// its handler runs (refusals are plain text with their status). Field order is the reading order of
// the missing-field checks.

#include <array>
#include <string>

#include "platform/http/server/form.hpp"

namespace html_router::routes {

namespace http = platform::http;
using http::FormField;

struct TaskStatusQuery {
    std::string task_id;
    static constexpr std::array fields{FormField<TaskStatusQuery>{"task_id", &TaskStatusQuery::task_id}};
};

}  // namespace html_router::routes
