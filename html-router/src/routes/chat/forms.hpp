#pragma once
// The form and query records of the chat routes, each read by platform::http::Form or Query before
// its handler runs (refusals are plain text with their status). Field order is the reading order of
// the missing-field checks.

#include <array>
#include <string>
#include <vector>

#include "platform/http/server/form.hpp"

namespace html_router::routes {

namespace http = platform::http;
using http::FormField;

struct ChatMessageForm {
    std::string content;
    static constexpr std::array fields{FormField<ChatMessageForm>{"content", &ChatMessageForm::content}};
};

struct ChatTitleForm {
    std::string title;
    static constexpr std::array fields{FormField<ChatTitleForm>{"title", &ChatTitleForm::title}};
};

struct NewChatFromAnswerParams {
    std::string user_query;
    std::string llm_response;
    std::vector<std::string> references;
    static constexpr std::array fields{
        FormField<NewChatFromAnswerParams>{"user_query", &NewChatFromAnswerParams::user_query},
        FormField<NewChatFromAnswerParams>{"llm_response", &NewChatFromAnswerParams::llm_response},
        FormField<NewChatFromAnswerParams>{"references", &NewChatFromAnswerParams::references}};
};

struct ResponseStreamQuery {
    std::string message_id;
    static constexpr std::array fields{FormField<ResponseStreamQuery>{"message_id", &ResponseStreamQuery::message_id}};
};

}  // namespace html_router::routes
