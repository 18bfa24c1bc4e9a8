// Archiving, restoring and ingesting a scratchpad.

#include "routes/scratchpad/handlers.hpp"

namespace html_router::routes {

asio::awaitable<PageResult> archive_scratchpad(RequireUser, PathText) { co_return not_built_page(); }

asio::awaitable<PageResult> ingest_scratchpad(RequireUser, PathText) { co_return not_built_page(); }

asio::awaitable<PageResult> restore_scratchpad(RequireUser, PathText) { co_return not_built_page(); }

}  // namespace html_router::routes
