/*
 * Holds the data of the chat templates as plain structs, each with a static fields() that ties a
 * string key to a member pointer. The key is separate from the member name, so renaming a member
 * need not touch its key, while a new member has to be listed in fields() as well. The structs own
 * their values, and handlers fill them by position, so the order of the members matters.
 */
#pragma once
// The contexts of the chat templates.

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "common/storage/types/conversation.hpp"
#include "common/storage/types/knowledge_entity.hpp"
#include "common/storage/types/message.hpp"
#include "common/storage/types/user.hpp"

namespace html_router::routes {

using common::storage::types::Conversation;
using common::storage::types::KnowledgeEntity;
using common::storage::types::Message;
using common::storage::types::User;
using common::storage::types::field;

// "chat/base.html".
struct ChatPageData {
    User user;
    std::vector<Message> history;
    // Optional, so the page can be built with no conversation at hand.
    std::optional<Conversation> conversation;
    std::vector<Conversation> conversation_archive;

    static constexpr auto fields() {
        return std::tuple{field("user", &ChatPageData::user), field("history", &ChatPageData::history),
                          field("conversation", &ChatPageData::conversation),
                          field("conversation_archive", &ChatPageData::conversation_archive)};
    }
};

// "chat/streaming_response.html".
struct StreamingResponseData {
    Message user_message;
    static constexpr auto fields() { return std::tuple{field("user_message", &StreamingResponseData::user_message)}; }
};

// "chat/new_chat_first_response.html".
struct NewChatFirstResponseData {
    Message user_message;
    Conversation conversation;
    static constexpr auto fields() {
        return std::tuple{field("user_message", &NewChatFirstResponseData::user_message),
                          field("conversation", &NewChatFirstResponseData::conversation)};
    }
};

// "sidebar.html" as the sidebar requests render it.
struct SidebarData {
    User user;
    std::vector<Conversation> conversation_archive;
    // Set by show_conversation_editing_title to the id it found in the user's own list; reload,
    // rename and delete leave it empty.
    std::optional<std::string> edit_conversation_id;
    static constexpr auto fields() {
        return std::tuple{field("user", &SidebarData::user),
                          field("conversation_archive", &SidebarData::conversation_archive),
                          field("edit_conversation_id", &SidebarData::edit_conversation_id)};
    }
};

// "chat/reference_list.html".
struct ReferenceListData {
    Message message;
    static constexpr auto fields() { return std::tuple{field("message", &ReferenceListData::message)}; }
};

// "chat/reference_tooltip.html".
struct ReferenceTooltipData {
    // show_reference_tooltip selects this record without its embedding, so a template can't count
    // on that field.
    KnowledgeEntity entity;
    User user;
    static constexpr auto fields() {
        return std::tuple{field("entity", &ReferenceTooltipData::entity), field("user", &ReferenceTooltipData::user)};
    }
};

}  // namespace html_router::routes
