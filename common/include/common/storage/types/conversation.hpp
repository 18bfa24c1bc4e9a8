#pragma once
// A chat conversation of one user. Its messages (message.hpp) point to it by plain id.
// Every operation on one conversation loads it first and answers NotFound "Conversation not
// found" before it answers Auth for another user's conversation.

#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/storage/db.hpp"
#include "common/storage/types/message.hpp"
#include "common/storage/types/stored_object.hpp"

namespace common::storage::types {

namespace asio = boost::asio;
using db::SurrealDbClient;

struct CompleteConversation;

struct Conversation {
    std::string id;
    Timestamp created_at;
    Timestamp updated_at;  // creation, later the last rename
    std::string user_id;
    std::string title;

    static constexpr std::string_view table_name = "conversation";
    static constexpr auto fields() {
        return stored_object_fields<Conversation>(field<FlexibleId>("user_id", &Conversation::user_id),
                                                  field("title", &Conversation::title));
    }
    bool operator==(const Conversation&) const = default;

    // A new conversation, not stored: a fresh id, created_at = updated_at = now.
    static Conversation make(std::string user_id, std::string title);

    // The user's conversation with its messages, oldest first. Another user's gives Auth
    // "You don't have access to this conversation", and no message is read.
    static asio::awaitable<Result<CompleteConversation>> get_complete_conversation(std::string conversation_id,
                                                                                   std::string user_id,
                                                                                   const SurrealDbClient& db);

    // Stores the title exactly as given and moves updated_at to now. Another user's gives Auth
    // "Unauthorized to update this conversation"; nothing changes.
    static asio::awaitable<Result<void>> patch_title(std::string id, std::string user_id, std::string new_title,
                                                     const SurrealDbClient& db);

    // Deletes the user's conversation and all its messages in one transaction. Another user's
    // gives Auth "Unauthorized to delete this conversation"; nothing is deleted.
    static asio::awaitable<Result<void>> delete_with_messages(std::string id, std::string user_id,
                                                              const SurrealDbClient& db);
};

struct CompleteConversation {
    Conversation conversation;
    std::vector<Message> messages;  // ascending updated_at
};

}  // namespace common::storage::types
