#pragma once
// The dashboard's recent-content section, which every page that changes a content answers with.

#include <boost/asio/awaitable.hpp>
#include <tuple>
#include <vector>

#include "common/storage/types/text_content.hpp"
#include "common/storage/types/user.hpp"
#include "html_router/html_state.hpp"
#include "html_router/template_response.hpp"

namespace html_router::routes {

// "dashboard/recent_content.html" or its block "latest_content_section".
struct RecentTextContentData {
    std::vector<common::storage::types::TextContent> text_contents;  // the five newest, cut to previews
    common::storage::types::User user;

    static constexpr auto fields() {
        using common::storage::types::field;
        return std::tuple{field("text_contents", &RecentTextContentData::text_contents),
                          field("user", &RecentTextContentData::user)};
    }
};

// The section rebuilt from fresh reads: block "latest_content_section" of the user's five newest
// contents; a failed read is the HtmlError.
asio::awaitable<PageResult> recent_content_section(const HtmlState& state, common::storage::types::User user);

}  // namespace html_router::routes
