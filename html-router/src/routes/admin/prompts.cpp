// The editors of the three system prompts: one dialog and one save per prompt.

#include "common/storage/types/default_prompts.hpp"
#include "common/storage/types/system_settings.hpp"
#include "routes/admin/admin_check.hpp"
#include "routes/admin/handlers.hpp"
#include "routes/admin/page_data.hpp"

namespace html_router::routes {

namespace {

using common::storage::types::SystemSettings;
namespace types = common::storage::types;

// Serves the three prompt editors with two shared functions, show_dialog and save_prompt. A
// PromptEditor holds what differs between them: the template, the key and text of the built-in
// prompt, and a pointer to the settings member to change. The public handlers pick one of the
// three constants and pass it on, together with the form's text for a save. The administrator
// check sits in the shared functions, so a new handler that bypasses them would need its own.
struct PromptEditor {
    std::string_view dialog;        // the dialog template
    std::string_view default_name;  // the dialog context's key of the built-in prompt
    std::string_view default_text;
    std::string SystemSettings::*field;
};

// The member pointer must belong to the same prompt as the template and the default text, because
// the compiler would accept any string member of SystemSettings.
constexpr PromptEditor kQueryEditor{"admin/edit_query_prompt_modal.html", "default_query_prompt",
                                    types::DEFAULT_QUERY_SYSTEM_PROMPT, &SystemSettings::query_system_prompt};
constexpr PromptEditor kIngestionEditor{"admin/edit_ingestion_prompt_modal.html", "default_ingestion_prompt",
                                        types::DEFAULT_INGRESS_ANALYSIS_SYSTEM_PROMPT,
                                        &SystemSettings::ingestion_system_prompt};
constexpr PromptEditor kImageEditor{"admin/edit_image_prompt_modal.html", "default_image_prompt",
                                    types::DEFAULT_IMAGE_PROCESSING_PROMPT, &SystemSettings::image_processing_prompt};

// The arguments are references, so the handlers await this call directly and keep the objects in
// their own frames meanwhile.
asio::awaitable<PageResult> show_dialog(const HtmlState& state, const RequireUser& user, const PromptEditor& editor) {
    if (!is_admin(*user)) co_return TemplateResponse::redirect("/");
    auto settings = co_await SystemSettings::get_current(state.db());
    if (!settings) co_return HtmlError(std::move(settings.error()));
    // Built by hand rather than from a struct with fields(), because the second key depends on the
    // editor: kQueryEditor gives "settings" and "default_query_prompt". The built-in text goes
    // along beside the saved one.
    platform::jinja::Map context{{"settings", types::to_template(*settings)},
                                                {std::string(editor.default_name), TemplateValue(editor.default_text)}};
    co_return TemplateResponse::new_template(editor.dialog, TemplateValue(std::move(context)));
}

// The prompt is taken by value, so it can be moved into the settings without another copy.
asio::awaitable<PageResult> save_prompt(const HtmlState& state, const RequireUser& user, const PromptEditor& editor,
                                        std::string prompt) {
    if (!is_admin(*user)) co_return TemplateResponse::redirect("/");
    auto loaded = co_await SystemSettings::get_current(state.db());
    if (!loaded) co_return HtmlError(std::move(loaded.error()));
    // Starts from the full loaded record, so the other prompts and settings keep their loaded
    // values.
    auto changed = *loaded;
    // Writes the one member the editor points to; for kImageEditor this is
    // image_processing_prompt. The dot binds tighter than the member access through the pointer,
    // so no brackets are needed.
    changed.*editor.field = std::move(prompt);
    auto updated = co_await SystemSettings::update(*loaded, changed, state.db());
    if (!updated) co_return HtmlError(std::move(updated.error()));
    // Returns the panel's prompt section, not the dialog, rendered from the record just saved.
    co_return TemplateResponse::new_partial("admin/base.html", "system_prompt_section",
                                            SettingsSectionData{std::move(changed)});
}

}  // namespace

asio::awaitable<PageResult> show_edit_query_prompt(http::State<HtmlState> state, RequireUser user) {
    co_return co_await show_dialog(*state, user, kQueryEditor);
}

asio::awaitable<PageResult> patch_query_prompt(http::State<HtmlState> state, RequireUser user,
                                               http::Form<QueryPromptUpdateInput> form) {
    // The text is moved out of the form, which is not read again.
    co_return co_await save_prompt(*state, user, kQueryEditor, std::move(form->query_system_prompt));
}

asio::awaitable<PageResult> show_edit_ingestion_prompt(http::State<HtmlState> state, RequireUser user) {
    co_return co_await show_dialog(*state, user, kIngestionEditor);
}

asio::awaitable<PageResult> patch_ingestion_prompt(http::State<HtmlState> state, RequireUser user,
                                                   http::Form<IngestionPromptUpdateInput> form) {
    // Must name the same editor as show_edit_ingestion_prompt, or the dialog would show one prompt
    // and the save would change another.
    co_return co_await save_prompt(*state, user, kIngestionEditor, std::move(form->ingestion_system_prompt));
}

asio::awaitable<PageResult> show_edit_image_prompt(http::State<HtmlState> state, RequireUser user) {
    co_return co_await show_dialog(*state, user, kImageEditor);
}

asio::awaitable<PageResult> patch_image_prompt(http::State<HtmlState> state, RequireUser user,
                                               http::Form<ImagePromptUpdateInput> form) {
    co_return co_await save_prompt(*state, user, kImageEditor, std::move(form->image_processing_prompt));
}

}  // namespace html_router::routes
