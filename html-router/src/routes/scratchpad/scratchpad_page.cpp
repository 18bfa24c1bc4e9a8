// The scratchpad page, its editor and deletion.

#include "routes/scratchpad/handlers.hpp"

namespace html_router::routes {

asio::awaitable<PageResult> show_scratchpad_page(RequireUser) { co_return not_built_page(); }

asio::awaitable<PageResult> create_scratchpad(RequireUser, http::Form<ScratchpadTitleForm>) { co_return not_built_page(); }

asio::awaitable<PageResult> show_scratchpad_modal(RequireUser, PathText, http::Query<EditTitleQuery>) { co_return not_built_page(); }

asio::awaitable<PageResult> delete_scratchpad(RequireUser, PathText) { co_return not_built_page(); }

}  // namespace html_router::routes
