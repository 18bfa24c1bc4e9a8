// The scratchpad page, its editor and deletion.

#include "routes/scratchpad/handlers.hpp"
#include "routes/scratchpad/view_models.hpp"

namespace html_router::routes {

namespace {

bool has_header(const http::Request& request, std::string_view name) {
    return request.headers().find(name) != request.headers().end();
}

}  // namespace

// GET "/scratchpad": the block "main" for a plain htmx request, the whole page otherwise (a
// boosted navigation included).
asio::awaitable<PageResult> show_scratchpad_page(http::State<HtmlState> state, RequireUser user,
                                                 http::Request& request) {
    bool block_only = has_header(request, "hx-request") && !has_header(request, "hx-boosted");
    auto data = co_await ScratchpadPageData::load(*state, *user);
    if (!data) co_return HtmlError(std::move(data.error()));
    if (block_only) co_return TemplateResponse::new_partial("scratchpad/base.html", "main", data->to_template());
    co_return TemplateResponse::new_template("scratchpad/base.html", data->to_template());
}

asio::awaitable<PageResult> create_scratchpad(http::State<HtmlState> state, RequireUser user,
                                              http::Form<ScratchpadTitleForm> form) {
    auto pad = Scratchpad::make(user->id, std::move(form->title));
    auto stored = co_await state->db().store_item(pad);
    if (!stored) co_return HtmlError(std::move(stored.error()));
    co_return co_await scratchpad_main_section(*state, *user, ScratchpadDetail::from(pad));
}

// The query is read only so a malformed one is refused; it changes nothing.
asio::awaitable<PageResult> show_scratchpad_modal(http::State<HtmlState> state, RequireUser user, PathText id,
                                                  http::Query<EditTitleQuery>) {
    auto pad = co_await Scratchpad::get_by_id(*id, user->id, state->db());
    if (!pad) co_return HtmlError(std::move(pad.error()));
    co_return co_await scratchpad_editor(*state, *user, std::move(*pad));
}

asio::awaitable<PageResult> delete_scratchpad(http::State<HtmlState> state, RequireUser user, PathText id) {
    auto removed = co_await Scratchpad::remove(*id, user->id, state->db());
    if (!removed) co_return HtmlError(std::move(removed.error()));
    co_return co_await scratchpad_main_section(*state, *user);
}

}  // namespace html_router::routes
