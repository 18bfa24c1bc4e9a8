#pragma once
// One message of a conversation, a question of the user or an answer of the assistant. A
// message has no owner of its own: it belongs to the owner of its conversation, and is read
// only through Conversation::get_complete_conversation, after the owner check.

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/storage/types/stored_object.hpp"

namespace common::storage::types {

enum class MessageRole { User, AI, System };
constexpr auto variant_names(MessageRole) {
    using enum MessageRole;
    return std::to_array<Variant<MessageRole>>({{User, "User"}, {AI, "AI"}, {System, "System"}});
}

struct Message {
    std::string id;
    Timestamp created_at;
    Timestamp updated_at;
    std::string conversation_id;  // the plain id, not a record link
    MessageRole role = MessageRole::User;
    std::string content;
    std::optional<std::vector<std::string>> references;  // ids of the entities an answer cites

    static constexpr std::string_view table_name = "message";
    static constexpr auto fields() {
        return stored_object_fields<Message>(field<FlexibleId>("conversation_id", &Message::conversation_id),
                                             field("role", &Message::role), field("content", &Message::content),
                                             field("references", &Message::references));
    }
    bool operator==(const Message&) const = default;

    // A new message, not stored: a fresh id, created_at = updated_at = now.
    static Message make(std::string conversation_id, MessageRole role, std::string content,
                        std::optional<std::vector<std::string>> references);
};

// "User", "AI" or "System".
std::string_view to_string(MessageRole role);
// The role's name, ": ", then the content unchanged.
std::string to_string(const Message& message);
// The messages' text forms in order, joined by single line feeds; none after the last.
std::string format_history(std::span<const Message> messages);

}  // namespace common::storage::types
