// Deleting a stored text from the dashboard.

#include "common/storage/types/text_content.hpp"
#include "routes/index/handlers.hpp"
#include "routes/index/recent_content.hpp"

namespace html_router::routes {

// DELETE "/text-content/{id}": the content with everything drawn from it, then the fresh section.
asio::awaitable<PageResult> delete_text_content(http::State<HtmlState> state, RequireUser user, PathText id) {
    auto deleted = co_await common::storage::types::TextContent::delete_with_derived(state->db(), state->config, *id,
                                                                                       user->id);
    if (!deleted) co_return HtmlError(std::move(deleted.error()));
    co_return co_await recent_content_section(*state, *user);
}

}  // namespace html_router::routes
