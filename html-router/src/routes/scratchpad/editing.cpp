// Saving a scratchpad as it is written.

#include "routes/scratchpad/handlers.hpp"

namespace html_router::routes {

asio::awaitable<PageResult> auto_save_scratchpad(RequireUser, PathText, http::Form<AutoSaveForm>) { co_return not_built_page(); }

asio::awaitable<PageResult> update_scratchpad_title(RequireUser, PathText, http::Form<ScratchpadTitleForm>) { co_return not_built_page(); }

}  // namespace html_router::routes
