#pragma once
// The context of the account page and of its blocks.

#include <optional>
#include <string>
#include <vector>

#include "common/storage/types/conversation.hpp"
#include "common/storage/types/user.hpp"

namespace html_router::routes {

using common::storage::types::Conversation;
using common::storage::types::User;

struct AccountPageData {
    User user;  // its api_key left out: the stored digest is nobody's business
    std::vector<std::string> timezones;
    std::vector<Conversation> conversation_archive;
    bool api_key_exists = false;
    std::optional<std::string> new_api_key;  // only in the answer that issued it

    static constexpr auto fields() {
        using common::storage::types::field;
        using D = AccountPageData;
        return std::tuple{field("user", &D::user), field("timezones", &D::timezones),
                          field("conversation_archive", &D::conversation_archive),
                          field("api_key_exists", &D::api_key_exists), field("new_api_key", &D::new_api_key)};
    }

    // The user's page data; the key, when one is stored, only as "exists".
    static AccountPageData of(const User& user) {
        AccountPageData data;
        data.user = user;
        data.api_key_exists = user.api_key.has_value();
        data.user.api_key.reset();
        return data;
    }
};

}  // namespace html_router::routes
