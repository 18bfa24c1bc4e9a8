// Saving a scratchpad as it is written.

#include <nlohmann/json.hpp>

#include "routes/scratchpad/handlers.hpp"
#include "routes/scratchpad/view_models.hpp"

namespace html_router::routes {

// PATCH "/scratchpad/{id}/auto-save": an archived scratchpad is refused by the record layer, in
// one place whenever it was archived, so the editor never reports typing as saved that was dropped.
asio::awaitable<PageResult> auto_save_scratchpad(http::State<HtmlState> state, RequireUser user, PathText id,
                                                 http::Form<AutoSaveForm> form) {
    auto pad = co_await Scratchpad::update_content(*id, user->id, std::move(form->content), state->db());
    if (!pad) co_return HtmlError(std::move(pad.error()));
    nlohmann::ordered_json reply{{"success", true},
                                 {"last_saved_at_display", scratchpad_detail_time(pad->last_saved_at)},
                                 {"last_saved_at_iso", scratchpad_iso_time(pad->last_saved_at)}};
    co_return http::Response(http::beast_http::status::ok, "application/json", reply.dump());
}

asio::awaitable<PageResult> update_scratchpad_title(http::State<HtmlState> state, RequireUser user, PathText id,
                                                    http::Form<ScratchpadTitleForm> form) {
    auto updated = co_await Scratchpad::update_title(*id, user->id, std::move(form->title), state->db());
    if (!updated) co_return HtmlError(std::move(updated.error()));
    auto pad = co_await Scratchpad::get_by_id(*id, user->id, state->db());
    if (!pad) co_return HtmlError(std::move(pad.error()));
    co_return co_await scratchpad_editor(*state, *user, std::move(*pad));
}

}  // namespace html_router::routes
