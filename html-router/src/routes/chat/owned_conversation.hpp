#pragma once
// The signed-in user's conversation, loaded for a chat route. Another user's conversation
// answers exactly as a missing one, so no route tells whether an id exists.

#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/storage/types/conversation.hpp"

namespace html_router::routes {

namespace asio = boost::asio;

// NotFound `missing` for no record and for another user's record.
asio::awaitable<common::Result<common::storage::types::Conversation>> load_own_conversation(
    std::string id, std::string user_id, const common::storage::db::SurrealDbClient& db, std::string_view missing);

// The conversation with its messages, oldest first; NotFound "Conversation not found" for no
// record and for another user's record.
asio::awaitable<common::Result<common::storage::types::CompleteConversation>> load_own_complete_conversation(
    std::string id, std::string user_id, const common::storage::db::SurrealDbClient& db);

// An Auth refusal of another user's record becomes NotFound `missing`; other failures stay.
common::AppError as_missing(common::AppError error, std::string_view missing);

}  // namespace html_router::routes
