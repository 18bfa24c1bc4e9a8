/*
 * Binds the generic owned-record loader to conversations: the refusal text is fixed here, the
 * not-found text comes from the caller.
 */
#include "routes/chat/owned_conversation.hpp"

#include <utility>

#include "common/storage/types/owned_record.hpp"

namespace html_router::routes {

using common::storage::types::Conversation;

// `missing` is a view and `db` a reference, so both must outlive the awaited call.
asio::awaitable<common::Result<Conversation>> load_own_conversation(std::string id, std::string user_id,
                                                                    const common::storage::db::SurrealDbClient& db,
                                                                    std::string_view missing) {
    co_return co_await common::storage::types::load_owned<Conversation>(
        db, std::move(id), std::move(user_id), missing, "You don't have access to this conversation");
}

}  // namespace html_router::routes
