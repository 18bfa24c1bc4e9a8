#pragma once
// The contract between a chat answer and the language model: the user turn, the JSON schema of
// the structured answer "query_answering_with_uuids", the chat request, and the reading of the
// finished answer. Pure functions.

#include <expected>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/storage/types/message.hpp"
#include "common/storage/types/system_settings.hpp"
#include "composite_retrieval/retrieved.hpp"
#include "platform/openai/types.hpp"

namespace composite_retrieval::answer_format {

struct Reference {
    std::string reference;  // the id of a cited knowledge entity
    bool operator==(const Reference&) const = default;
};

struct LLMResponseFormat {
    std::string answer;
    std::vector<Reference> references;  // in the order the model gave them

    // Strict JSON: an object with "answer" (string) and "references" (array of Reference), in
    // any order, other members skipped, a repeated field refused at once; or the array form
    // [answer, references]. A Reference is {"reference": string} or [string]. Only white space
    // may surround the value. The failure is the JSON reader's diagnostic.
    static std::expected<LLMResponseFormat, std::string> deserialize(std::string_view text);

    // Drops every reference that names no entity of the retrieved context (an answer steered by
    // injected text must not cite another user's entity); the others keep their order.
    void keep_references_to(std::span<const RetrievedEntity> context);

    bool operator==(const LLMResponseFormat&) const = default;
};

// A new schema value on every call, members in the order the request sends them.
nlohmann::ordered_json query_response_schema();

// The user turn: the history (format_history), the context JSON in compact form and the
// question, under their headings, exactly as the chat model expects them.
std::string create_user_message_with_history(const nlohmann::ordered_json& context,
                                             std::span<const common::storage::types::Message> history,
                                             std::string_view question);

// The system prompt and the user turn, with the structured-answer format; nothing else is set.
platform::openai::ChatRequest create_chat_request(std::string user_message,
                                                  const common::storage::types::SystemSettings& settings);

}  // namespace composite_retrieval::answer_format
