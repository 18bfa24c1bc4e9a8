// The account page and what it changes.

#include "routes/account/handlers.hpp"

namespace html_router::routes {

asio::awaitable<PageResult> show_account_page(RequireUser) { co_return not_built_page(); }

asio::awaitable<PageResult> issue_api_key(RequireUser) { co_return not_built_page(); }

asio::awaitable<PageResult> change_timezone(RequireUser, http::Form<TimezoneForm>) { co_return not_built_page(); }

asio::awaitable<PageResult> delete_account(RequireUser) { co_return not_built_page(); }

}  // namespace html_router::routes
