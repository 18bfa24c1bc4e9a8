// Editing and deleting a stored text.

#include "routes/content/handlers.hpp"

namespace html_router::routes {

asio::awaitable<PageResult> show_text_content_edit_form(RequireUser, PathText) { co_return not_built_page(); }

asio::awaitable<PageResult> patch_text_content(RequireUser, PathText, http::Form<PatchTextContentParams>) { co_return not_built_page(); }

asio::awaitable<PageResult> delete_content(RequireUser, PathText) { co_return not_built_page(); }

}  // namespace html_router::routes
