#pragma once
// The handlers of the scratchpad routes, one function per route, named as in routes.cpp.

#include "html_router/html_state.hpp"
#include "routes/page_handler.hpp"
#include "routes/scratchpad/forms.hpp"

namespace html_router::routes {

// scratchpad_page.cpp: the scratchpad page, its editor and deletion.
asio::awaitable<PageResult> show_scratchpad_page(http::State<HtmlState> state, RequireUser user,
                                                 http::Request& request);
asio::awaitable<PageResult> create_scratchpad(http::State<HtmlState> state, RequireUser user,
                                              http::Form<ScratchpadTitleForm> form);
asio::awaitable<PageResult> show_scratchpad_modal(http::State<HtmlState> state, RequireUser user, PathText id,
                                                  http::Query<EditTitleQuery> query);
asio::awaitable<PageResult> delete_scratchpad(http::State<HtmlState> state, RequireUser user, PathText id);

// editing.cpp: saving a scratchpad as it is written.
asio::awaitable<PageResult> auto_save_scratchpad(http::State<HtmlState> state, RequireUser user, PathText id,
                                                 http::Form<AutoSaveForm> form);
asio::awaitable<PageResult> update_scratchpad_title(http::State<HtmlState> state, RequireUser user, PathText id,
                                                    http::Form<ScratchpadTitleForm> form);

// lifecycle.cpp: archiving, restoring and ingesting a scratchpad.
asio::awaitable<PageResult> archive_scratchpad(http::State<HtmlState> state, RequireUser user, PathText id);
asio::awaitable<PageResult> ingest_scratchpad(http::State<HtmlState> state, RequireUser user, PathText id);
asio::awaitable<PageResult> restore_scratchpad(http::State<HtmlState> state, RequireUser user, PathText id);

}  // namespace html_router::routes
