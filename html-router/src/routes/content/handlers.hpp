#pragma once
// The handlers of the content routes, one function per route, named as in routes.cpp.

#include "html_router/html_state.hpp"
#include "routes/page_handler.hpp"
#include "routes/content/forms.hpp"

namespace html_router::routes {

using WebState = http::State<HtmlState>;

// content_page.cpp: the content page and its read view.
asio::awaitable<PageResult> show_content_page(WebState state, RequireUser user, http::Query<ContentFilterParams> query,
                                              http::Request& request);
asio::awaitable<PageResult> show_recent_content(WebState state, RequireUser user);
asio::awaitable<PageResult> show_content_read_modal(WebState state, RequireUser user, PathText id);

// text_content_editing.cpp: editing and deleting a stored text.
asio::awaitable<PageResult> show_text_content_edit_form(WebState state, RequireUser user, PathText id);
asio::awaitable<PageResult> patch_text_content(WebState state, RequireUser user, PathText id, http::Request& request,
                                               http::Form<PatchTextContentParams> form);
asio::awaitable<PageResult> delete_content(WebState state, RequireUser user, PathText id);

}  // namespace html_router::routes
