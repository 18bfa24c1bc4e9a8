// Editing and deleting a stored text.

#include "routes/content/handlers.hpp"
#include "routes/content/page_data.hpp"
#include "routes/page_context.hpp"

namespace html_router::routes {
namespace {

// The one target id that asks for the dashboard's section instead of the content list.
constexpr std::string_view kRecentSection = "latest_content_section";

}  // namespace

// Fills the edit form with the stored text, looked up by record id and user id together; a failed
// lookup is returned instead of the form.
asio::awaitable<PageResult> show_text_content_edit_form(WebState state, RequireUser user, PathText id) {
    auto content = co_await User::get_and_validate_text_content(*id, user->id, state->db());
    if (!content) co_return std::move(content.error());
    platform::jinja::Map context;
    context.insert("user", common::storage::types::to_template(*user));
    context.insert("text_content", common::storage::types::to_template(*content));
    co_return TemplateResponse::new_template("content/edit_text_content_modal.html", Value(std::move(context)));
}

// Saves the three form fields, then answers with the part of the page the request targets. Both
// possible answers are read after the patch, so they show the stored result and not the submitted
// form.
asio::awaitable<PageResult> patch_text_content(WebState state, RequireUser user, PathText id, http::Request& request,
                                               http::Form<PatchTextContentParams> form) {
    const auto& db = state->db();
    // Checked first, so that a refused id ends the request before anything is written.
    auto owned = co_await User::get_and_validate_text_content(*id, user->id, db);
    if (!owned) co_return std::move(owned.error());
    auto patched = co_await common::storage::types::TextContent::patch(db, *id, user->id, form->context, form->category,
                                                                       form->text);
    if (!patched) co_return std::move(patched.error());

    // The match is exact: another target id, or none, falls through to the content list.
    if (request.header("hx-target") == std::optional<std::string_view>(kRecentSection)) {
        auto data = co_await recent_content_data(db, *user);
        if (!data) co_return std::move(data.error());
        co_return TemplateResponse::new_template("dashboard/recent_content.html", std::move(*data));
    }
    // With neither category nor page passed, the answer is the unfiltered list, whatever filter
    // the user had before.
    auto data = co_await content_page_data(db, *user, std::nullopt, std::nullopt);
    if (!data) co_return std::move(data.error());
    co_return TemplateResponse::new_partial("content/base.html", "main", std::move(*data));
}

// Deletes first and reads the list afterwards, so the answer no longer depends on the old list. If
// the delete fails, its error is returned and no list is read.
asio::awaitable<PageResult> delete_content(WebState state, RequireUser user, PathText id) {
    const auto& db = state->db();
    auto deleted =
        co_await common::storage::types::TextContent::delete_with_derived(db, state->config, *id, user->id);
    if (!deleted) co_return std::move(deleted.error());
    auto data = co_await content_page_data(db, *user, std::nullopt, std::nullopt);
    if (!data) co_return std::move(data.error());
    // Renders the list template whole, where the patch handler takes the "main" block of the page;
    // both get the context of content_page_data.
    co_return TemplateResponse::new_template("content/content_list.html", std::move(*data));
}

}  // namespace html_router::routes
