/*
 * Reads the user's latest contents afresh, cuts them to previews and renders only the section's
 * block, so a handler can answer a change with the list as it now stands.
 */
#include "routes/index/recent_content.hpp"

#include "html_router/utils/text_content_preview.hpp"

namespace html_router::routes {

using common::storage::types::User;

asio::awaitable<PageResult> recent_content_section(const HtmlState& state, User user) {
    auto latest = co_await User::get_latest_text_contents(user.id, state.db());
    if (!latest) co_return HtmlError(std::move(latest.error()));
    RecentTextContentData data{utils::truncate_text_contents(std::move(*latest)), std::move(user)};
    co_return TemplateResponse::new_partial("dashboard/recent_content.html", "latest_content_section", data);
}

}  // namespace html_router::routes
