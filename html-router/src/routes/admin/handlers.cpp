// The administration panel and its settings.

#include "routes/admin/handlers.hpp"

namespace html_router::routes {

asio::awaitable<PageResult> show_admin_panel(RequireUser) { co_return not_built_page(); }

asio::awaitable<PageResult> toggle_registration_status(RequireUser, http::Form<RegistrationToggleInput>) { co_return not_built_page(); }

asio::awaitable<PageResult> update_model_settings(RequireUser, http::Form<ModelSettingsInput>) { co_return not_built_page(); }

asio::awaitable<PageResult> show_edit_query_prompt(RequireUser) { co_return not_built_page(); }

asio::awaitable<PageResult> patch_query_prompt(RequireUser, http::Form<QueryPromptUpdateInput>) { co_return not_built_page(); }

asio::awaitable<PageResult> show_edit_ingestion_prompt(RequireUser) { co_return not_built_page(); }

asio::awaitable<PageResult> patch_ingestion_prompt(RequireUser, http::Form<IngestionPromptUpdateInput>) { co_return not_built_page(); }

asio::awaitable<PageResult> show_edit_image_prompt(RequireUser) { co_return not_built_page(); }

asio::awaitable<PageResult> patch_image_prompt(RequireUser, http::Form<ImagePromptUpdateInput>) { co_return not_built_page(); }

}  // namespace html_router::routes
