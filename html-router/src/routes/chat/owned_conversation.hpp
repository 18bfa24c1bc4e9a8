#pragma once
// The signed-in user's conversation, loaded by id for a chat route that writes to it.

#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/storage/types/conversation.hpp"

namespace html_router::routes {

namespace asio = boost::asio;

// NotFound `missing` for no record; Auth for another user's record.
asio::awaitable<common::Result<common::storage::types::Conversation>> load_own_conversation(
    std::string id, std::string user_id, const common::storage::db::SurrealDbClient& db, std::string_view missing);

}  // namespace html_router::routes
