#pragma once
// What the scratchpad templates see of a scratchpad: its times already as UTC texts.

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/storage/types/scratchpad.hpp"
#include "common/storage/types/user.hpp"
#include "html_router/html_state.hpp"
#include "html_router/template_response.hpp"

namespace html_router::routes {

using common::storage::types::Scratchpad;

// "%Y-%m-%d %H:%M" and "%Y-%m-%d %H:%M:%S" of the UTC time, cut, never rounded.
std::string scratchpad_list_time(common::storage::types::Timestamp time);
std::string scratchpad_detail_time(common::storage::types::Timestamp time);
// RFC 3339 with "+00:00"; a fraction only when not zero, of 3, 6 or 9 digits as it needs.
std::string scratchpad_iso_time(common::storage::types::Timestamp time);

struct ScratchpadListItem {
    std::string id, title, content, last_saved_at;
    static ScratchpadListItem from(const Scratchpad& pad);
    TemplateValue to_template() const;
};

struct ArchivedScratchpadItem {
    std::string id, title, archived_at;
    std::optional<std::string> ingested_at;  // no key at all when absent
    static ArchivedScratchpadItem from(const Scratchpad& pad);
    TemplateValue to_template() const;
};

struct ScratchpadDetail {
    std::string id, title, content, created_at, updated_at, last_saved_at;
    bool is_dirty = false;
    static ScratchpadDetail from(const Scratchpad& pad);
    TemplateValue to_template() const;
};

std::vector<ScratchpadListItem> collect_scratchpad_list_items(const std::vector<Scratchpad>& pads);

// "scratchpad/base.html": the signed-in user's pads and conversations, read one after the other.
struct ScratchpadPageData {
    common::storage::types::User user;
    std::vector<ScratchpadListItem> scratchpads;
    std::vector<ArchivedScratchpadItem> archived_scratchpads;
    std::vector<common::storage::types::Conversation> conversation_archive;
    std::optional<ScratchpadDetail> new_scratchpad;  // no key at all when absent

    static asio::awaitable<common::Result<ScratchpadPageData>> load(const HtmlState& state,
                                                                    common::storage::types::User user);
    TemplateValue to_template() const;
};

// The block "main" of the page, rebuilt from fresh reads, with an optional toast header.
asio::awaitable<PageResult> scratchpad_main_section(const HtmlState& state, common::storage::types::User user,
                                                    std::optional<ScratchpadDetail> new_scratchpad = std::nullopt,
                                                    std::optional<std::string> toast = std::nullopt);

// "scratchpad/editor_modal.html" for the user's scratchpad.
asio::awaitable<PageResult> scratchpad_editor(const HtmlState& state, common::storage::types::User user,
                                              Scratchpad pad);

// {"toast":{"title":…,"description":…,"type":…}} compact, non-ASCII written as it is.
std::string toast_text(std::string_view title, std::string_view description, std::string_view type);

}  // namespace html_router::routes
