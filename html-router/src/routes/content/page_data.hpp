#pragma once
// The contexts of the content list and of the dashboard's recent-content section, read fresh
// from the database each time.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "common/error.hpp"
#include "common/storage/db.hpp"
#include "common/storage/types/user.hpp"
#include "common/utils/template_engine.hpp"

namespace html_router::routes {

using common::storage::types::User;
using common::utils::template_engine::Value;

// The content page's context: `raw_category` as it arrived (kept for the select), filtered on
// after trimming; no category or a blank one lists everything.
boost::asio::awaitable<common::Result<Value>> content_page_data(const common::storage::db::SurrealDbClient& db,
                                                                const User& user,
                                                                std::optional<std::string> raw_category,
                                                                std::optional<std::uint64_t> page);

// The five newest contents, shortened, with the user.
boost::asio::awaitable<common::Result<Value>> recent_content_data(const common::storage::db::SurrealDbClient& db,
                                                                  const User& user);

}  // namespace html_router::routes
