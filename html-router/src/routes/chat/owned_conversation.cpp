#include "routes/chat/owned_conversation.hpp"

#include <utility>

namespace html_router::routes {

using common::AppError;
using common::storage::types::CompleteConversation;
using common::storage::types::Conversation;

AppError as_missing(AppError error, std::string_view missing) {
    if (error.kind() == AppError::Kind::Auth) return AppError::not_found(std::string(missing));
    return error;
}

asio::awaitable<common::Result<Conversation>> load_own_conversation(std::string id, std::string user_id,
                                                                    const common::storage::db::SurrealDbClient& db,
                                                                    std::string_view missing) {
    auto loaded = co_await db.get_item<Conversation>(std::move(id));
    if (!loaded) co_return std::unexpected(std::move(loaded.error()));
    if (!*loaded || (*loaded)->user_id != user_id) co_return std::unexpected(AppError::not_found(std::string(missing)));
    co_return std::move(**loaded);
}

asio::awaitable<common::Result<CompleteConversation>> load_own_complete_conversation(
    std::string id, std::string user_id, const common::storage::db::SurrealDbClient& db) {
    auto complete = co_await Conversation::get_complete_conversation(std::move(id), std::move(user_id), db);
    if (!complete) co_return std::unexpected(as_missing(std::move(complete.error()), "Conversation not found"));
    co_return std::move(*complete);
}

}  // namespace html_router::routes
