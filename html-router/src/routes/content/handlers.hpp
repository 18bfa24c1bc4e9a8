#pragma once
// The handlers of the content routes, one function per route, named as in routes.cpp.

#include "routes/page_handler.hpp"
#include "routes/content/forms.hpp"

namespace html_router::routes {

// content_page.cpp: the content page and its read view.
asio::awaitable<PageResult> show_content_page(RequireUser user, http::Query<ContentFilterParams> query);
asio::awaitable<PageResult> show_recent_content(RequireUser user);
asio::awaitable<PageResult> show_content_read_modal(RequireUser user, PathText id);

// text_content_editing.cpp: editing and deleting a stored text.
asio::awaitable<PageResult> show_text_content_edit_form(RequireUser user, PathText id);
asio::awaitable<PageResult> patch_text_content(RequireUser user, PathText id, http::Form<PatchTextContentParams> form);
asio::awaitable<PageResult> delete_content(RequireUser user, PathText id);

}  // namespace html_router::routes
