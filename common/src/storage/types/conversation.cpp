/*
 * Creates conversations and loads, renames or deletes them on behalf of a user. The three database
 * operations start with load_owned, which yields the conversation or the error to return, and go
 * on to their own query only after it succeeds. That order matters because the message queries
 * filter by conversation alone and not by user. Renaming and deleting also repeat the user id in
 * the later step, since the check and the change are separate calls.
 */
#include "common/storage/types/conversation.hpp"

#include "common/storage/types/owned_record.hpp"

namespace common::storage::types {

namespace {

// Sorted by updated_at ascending, so the message changed least recently comes first.
constexpr std::string_view kMessagesOfConversation =
    "SELECT * FROM type::table($table_name) WHERE conversation_id = $conversation_id ORDER BY updated_at";

// Messages first: should the second statement fail, the transaction keeps both.
constexpr std::string_view kDeleteWithMessages =
    "BEGIN TRANSACTION;\n"
    "DELETE type::table($message_table) WHERE conversation_id = $id;\n"
    "DELETE type::thing($table, $id) WHERE user_id = $user_id;\n"
    "COMMIT TRANSACTION;";

constexpr std::string_view kNotFound = "Conversation not found";

}  // namespace

// Only the owner and the title are set here; the remaining fields keep what new_record gave them.
// Nothing is stored until the caller does so.
Conversation Conversation::make(std::string user_id, std::string title) {
    auto conversation = new_record<Conversation>();
    conversation.user_id = std::move(user_id);
    conversation.title = std::move(title);
    return conversation;
}

asio::awaitable<Result<CompleteConversation>> Conversation::get_complete_conversation(std::string conversation_id,
                                                                                      std::string user_id,
                                                                                      const SurrealDbClient& db) {
    auto conversation = co_await load_owned<Conversation>(db, conversation_id, user_id, kNotFound,
                                                          "You don't have access to this conversation");
    if (!conversation) co_return std::unexpected(std::move(conversation.error()));

    surreal::Object params;
    params.append("table_name", std::string(Message::table_name));
    // Moved only now, because load_owned above needed the id as well.
    params.append("conversation_id", std::move(conversation_id));
    auto answer = co_await db.query(kMessagesOfConversation, std::move(params));
    auto messages = take_all<Message>(answer, 0);
    if (!messages) co_return std::unexpected(std::move(messages.error()));
    // The two parts come from separate queries, so a message added between them can appear
    // although the conversation was read earlier. A conversation without messages is still
    // complete, with an empty list.
    co_return CompleteConversation{std::move(*conversation), std::move(*messages)};
}

asio::awaitable<Result<void>> Conversation::patch_title(std::string id, std::string user_id, std::string new_title,
                                                        const SurrealDbClient& db) {
    // The loaded record serves only as the ownership check; its contents are not used for the
    // patch.
    auto conversation =
        co_await load_owned<Conversation>(db, id, user_id, kNotFound, "Unauthorized to update this conversation");
    if (!conversation) co_return std::unexpected(std::move(conversation.error()));

    FieldPatch patch;
    // Both fields travel in one patch, so a new title does not get stored with the old time.
    patch.replace("title", std::move(new_title)).replace("updated_at", serialize_datetime(utc_now()));
    // Deleted between the check and the update: NotFound, since no rename happened.
    co_return co_await patch_owned_record(db, table_name, std::move(id), std::move(user_id), std::move(patch),
                                          kNotFound);
}

asio::awaitable<Result<void>> Conversation::delete_with_messages(std::string id, std::string user_id,
                                                                 const SurrealDbClient& db) {
    // The first DELETE of the transaction names no user, so this check is what keeps the messages
    // of someone else's conversation from being removed.
    auto conversation =
        co_await load_owned<Conversation>(db, id, user_id, kNotFound, "Unauthorized to delete this conversation");
    if (!conversation) co_return std::unexpected(std::move(conversation.error()));

    surreal::Object params;
    params.append("message_table", std::string(Message::table_name));
    params.append("table", std::string(table_name));
    params.append("id", std::move(id));
    params.append("user_id", std::move(user_id));
    auto answer = co_await db.query(kDeleteWithMessages, std::move(params));
    // The query holds several statements, so looking at one result is not enough: a failure in a
    // later one would go unnoticed.
    co_return expect_all_ok(answer);
}

}  // namespace common::storage::types
