/*
 * Builds the chat request that asks a model to answer a question from retrieved context.
 * create_user_message_with_history lays out history, context and question as one text, which the
 * caller passes to create_chat_request; that adds the system prompt, the model from the settings
 * and the schema the reply must follow.
 */
#include "composite_retrieval/answer_format.hpp"

namespace composite_retrieval::answer_format {

namespace json = nlohmann;

// Both object levels list their properties as required and refuse extra ones, as OpenAI's strict
// structured outputs demand. The explicit json::array keeps a one-name list from being read as a
// plain string.
nlohmann::ordered_json query_response_schema() {
    json::ordered_json reference = {{"type", "string"}};
    json::ordered_json item = {{"type", "object"},
                               {"properties", {{"reference", reference}}},
                               {"required", json::ordered_json::array({"reference"})},
                               {"additionalProperties", false}};
    json::ordered_json properties = {{"answer", {{"type", "string"}}},
                                     {"references", {{"type", "array"}, {"items", item}}}};
    return {{"type", "object"},
            {"properties", properties},
            {"required", json::ordered_json::array({"answer", "references"})},
            {"additionalProperties", false}};
}

// Three sections follow one pattern: title, rule, body. An empty history still gets its heading.
// The question goes in unescaped, and just the first line of a multi-line question is indented
// here.
std::string create_user_message_with_history(const nlohmann::ordered_json& context,
                                             std::span<const common::storage::types::Message> history,
                                             std::string_view question) {
    constexpr std::string_view kIndent = "        ";
    constexpr std::string_view kRule = "==================";
    std::string out;
    out += '\n';
    out += kIndent;
    out += "Chat history:\n";
    out += kIndent;
    out += kRule;
    out += '\n';
    out += kIndent;
    out += common::storage::types::format_history(history);
    out += '\n';
    out += kIndent;
    out += '\n';
    out += kIndent;
    out += "Context Information:\n";
    out += kIndent;
    out += kRule;
    out += '\n';
    out += kIndent;
    // Texts from the database are UTF-8; a stray byte is replaced rather than failing the answer.
    out += context.dump(-1, ' ', false, json::ordered_json::error_handler_t::replace);
    out += "\n\n";
    out += kIndent;
    out += "User Question:\n";
    out += kIndent;
    out += kRule;
    out += '\n';
    out += kIndent;
    out += question;
    out += '\n';
    out += kIndent;
    return out;
}

platform::openai::ChatRequest create_chat_request(std::string user_message,
                                                  const common::storage::types::SystemSettings& settings) {
    platform::openai::ChatRequest request;
    request.model = settings.query_model;
    request.messages.push_back(platform::openai::ChatMessage::system(settings.query_system_prompt));
    // The system prompt is pushed first, so the instructions precede the user's text.
    request.messages.push_back(platform::openai::ChatMessage::user(std::move(user_message)));
    request.response_format =
        platform::openai::JsonSchemaFormat{"query_answering_with_uuids", "Query answering AI", query_response_schema(), true};
    return request;
}

}  // namespace composite_retrieval::answer_format
