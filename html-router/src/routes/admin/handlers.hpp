#pragma once
// The handlers of the admin routes, one function per route, named as in routes.cpp.

#include "routes/page_handler.hpp"
#include "routes/admin/forms.hpp"

namespace html_router::routes {

// handlers.cpp: the administration panel and its settings.
asio::awaitable<PageResult> show_admin_panel(RequireUser user);
asio::awaitable<PageResult> toggle_registration_status(RequireUser user, http::Form<RegistrationToggleInput> form);
asio::awaitable<PageResult> update_model_settings(RequireUser user, http::Form<ModelSettingsInput> form);
asio::awaitable<PageResult> show_edit_query_prompt(RequireUser user);
asio::awaitable<PageResult> patch_query_prompt(RequireUser user, http::Form<QueryPromptUpdateInput> form);
asio::awaitable<PageResult> show_edit_ingestion_prompt(RequireUser user);
asio::awaitable<PageResult> patch_ingestion_prompt(RequireUser user, http::Form<IngestionPromptUpdateInput> form);
asio::awaitable<PageResult> show_edit_image_prompt(RequireUser user);
asio::awaitable<PageResult> patch_image_prompt(RequireUser user, http::Form<ImagePromptUpdateInput> form);

}  // namespace html_router::routes
