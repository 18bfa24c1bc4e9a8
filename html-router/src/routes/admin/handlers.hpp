#pragma once
// The handlers of the admin routes, one function per route, named as in routes.cpp.

#include "html_router/html_state.hpp"
#include "routes/page_handler.hpp"
#include "routes/admin/forms.hpp"

namespace html_router::routes {

// handlers.cpp: the administration panel and its settings.
asio::awaitable<PageResult> show_admin_panel(http::State<HtmlState> state, RequireUser user);
asio::awaitable<PageResult> toggle_registration_status(http::State<HtmlState> state, RequireUser user,
                                                       http::Form<RegistrationToggleInput> form);
asio::awaitable<PageResult> update_model_settings(http::State<HtmlState> state, RequireUser user,
                                                  http::Form<ModelSettingsInput> form);

// prompts.cpp: the editors of the three system prompts.
asio::awaitable<PageResult> show_edit_query_prompt(http::State<HtmlState> state, RequireUser user);
asio::awaitable<PageResult> patch_query_prompt(http::State<HtmlState> state, RequireUser user,
                                               http::Form<QueryPromptUpdateInput> form);
asio::awaitable<PageResult> show_edit_ingestion_prompt(http::State<HtmlState> state, RequireUser user);
asio::awaitable<PageResult> patch_ingestion_prompt(http::State<HtmlState> state, RequireUser user,
                                                   http::Form<IngestionPromptUpdateInput> form);
asio::awaitable<PageResult> show_edit_image_prompt(http::State<HtmlState> state, RequireUser user);
asio::awaitable<PageResult> patch_image_prompt(http::State<HtmlState> state, RequireUser user,
                                               http::Form<ImagePromptUpdateInput> form);

}  // namespace html_router::routes
