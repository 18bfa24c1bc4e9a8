/*
 * Builds chat messages and renders them as plain text, one "role: content" entry after another.
 * format_history puts a newline between entries but none at the end, so an empty history gives an
 * empty string. Newlines inside a content are kept, so an entry can span several lines.
 */
#include "common/storage/types/message.hpp"

namespace common::storage::types {

Message Message::make(std::string conversation_id, MessageRole role, std::string content,
                      std::optional<std::vector<std::string>> references) {
    auto message = new_record<Message>();
    message.conversation_id = std::move(conversation_id);
    message.role = role;
    message.content = std::move(content);
    message.references = std::move(references);
    return message;
}

std::string_view to_string(MessageRole role) {
    return variant_name(role);
}

std::string to_string(const Message& message) {
    std::string out(to_string(message.role));
    out += ": ";
    out += message.content;
    return out;
}

std::string format_history(std::span<const Message> messages) {
    std::string out;
    for (std::size_t i = 0; i < messages.size(); ++i) {
        if (i) out += '\n';
        out += to_string(messages[i]);
    }
    return out;
}

}  // namespace common::storage::types
