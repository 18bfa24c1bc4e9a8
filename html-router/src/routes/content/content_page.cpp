// The content page and its read view.

#include "routes/content/handlers.hpp"
#include "routes/content/page_data.hpp"
#include "routes/page_context.hpp"

namespace html_router::routes {

// Hands category and page on as they arrived: content_page_data does the trimming, filtering and
// paging.
asio::awaitable<PageResult> show_content_page(WebState state, RequireUser user, http::Query<ContentFilterParams> query,
                                              http::Request& request) {
    auto data = co_await content_page_data(state->db(), *user, query->category, query->page);
    if (!data) co_return std::move(data.error());
    // Both answers use the same template and context; this one renders just its "main" block.
    if (wants_main_block(request)) co_return TemplateResponse::new_partial("content/base.html", "main", std::move(*data));
    co_return TemplateResponse::new_template("content/base.html", std::move(*data));
}

asio::awaitable<PageResult> show_recent_content(WebState state, RequireUser user) {
    auto data = co_await recent_content_data(state->db(), *user);
    if (!data) co_return std::move(data.error());
    co_return TemplateResponse::new_template("dashboard/recent_content.html", std::move(*data));
}

asio::awaitable<PageResult> show_content_read_modal(WebState state, RequireUser user, PathText id) {
    // The lookup takes the user's id beside the record id, and its error ends the request before
    // any context is built.
    auto content = co_await User::get_and_validate_text_content(*id, user->id, state->db());
    if (!content) co_return std::move(content.error());
    platform::jinja::Map context;
    context.insert("user", common::storage::types::to_template(*user));
    context.insert("text_content", common::storage::types::to_template(*content));
    // The text goes in as loaded, without the truncate_text_contents step that the list contexts
    // apply.
    co_return TemplateResponse::new_template("content/read_content_modal.html", Value(std::move(context)));
}

}  // namespace html_router::routes
