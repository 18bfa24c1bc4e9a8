// Archiving, restoring and ingesting a scratchpad.

#include "html_router/middlewares/response_middleware.hpp"
#include "routes/scratchpad/handlers.hpp"
#include "routes/scratchpad/view_models.hpp"

namespace html_router::routes {

// The change comes first and the page is loaded afterwards, so the returned lists already show the
// scratchpad in its new place.
asio::awaitable<PageResult> archive_scratchpad(http::State<HtmlState> state, RequireUser user, PathText id) {
    auto archived = co_await Scratchpad::archive(*id, user->id, false, state->db());
    if (!archived) co_return HtmlError(std::move(archived.error()));
    // No scratchpad is passed as new, so the section is rendered without the "new_scratchpad" key;
    // the toast travels in a response header.
    co_return co_await scratchpad_main_section(
        *state, *user, std::nullopt,
        toast_text("Scratchpad archived", "You can find it in the archive drawer below.", "warning"));
}

// The counterpart of archiving, with the same order of steps: a refused restore returns its error
// and no section is loaded.
asio::awaitable<PageResult> restore_scratchpad(http::State<HtmlState> state, RequireUser user, PathText id) {
    auto restored = co_await Scratchpad::restore(*id, user->id, state->db());
    if (!restored) co_return HtmlError(std::move(restored.error()));
    co_return co_await scratchpad_main_section(
        *state, *user, std::nullopt,
        toast_text("Scratchpad restored", "The scratchpad is back in your active list.", "info"));
}

// POST "/scratchpad/{id}/ingest": a blank scratchpad is skipped (400 with a toast); otherwise one
// text task with the text as archived is queued and the scratchpad archived as ingested, together.
asio::awaitable<PageResult> ingest_scratchpad(http::State<HtmlState> state, RequireUser user, PathText id) {
    // The result has two levels: an error means the operation failed, while a success holding
    // nothing means the scratchpad was blank.
    auto queued = co_await Scratchpad::ingest(*id, user->id, state->db());
    if (!queued) co_return HtmlError(std::move(queued.error()));
    if (!*queued) {
        auto skipped = http::Response::empty(http::beast_http::status::bad_request);
        // The toast text is fixed here, so it is set directly, without the header check that
        // scratchpad_main_section makes for texts with a title in them.
        skipped.set_header("HX-Trigger",
                           toast_text("Ingestion skipped", "Cannot ingest an empty scratchpad.", "warning"));
        co_return skipped;
    }
    // Both levels have been checked by now, so the title can be read. If the title makes the toast
    // unfit for a header, the section is still returned, just without the toast.
    co_return co_await scratchpad_main_section(
        *state, *user, std::nullopt,
        toast_text("Ingestion queued", "\"" + (*queued)->title + "\" archived and added to the ingestion queue.",
                   "success"));
}

}  // namespace html_router::routes
