// Archiving, restoring and ingesting a scratchpad.

#include "common/storage/types/ingestion_task.hpp"
#include "platform/text/unicode.hpp"
#include "html_router/middlewares/response_middleware.hpp"
#include "routes/scratchpad/handlers.hpp"
#include "routes/scratchpad/view_models.hpp"

namespace html_router::routes {

namespace types = common::storage::types;

asio::awaitable<PageResult> archive_scratchpad(http::State<HtmlState> state, RequireUser user, PathText id) {
    auto archived = co_await Scratchpad::archive(*id, user->id, false, state->db());
    if (!archived) co_return HtmlError(std::move(archived.error()));
    co_return co_await scratchpad_main_section(
        *state, *user, std::nullopt,
        toast_text("Scratchpad archived", "You can find it in the archive drawer below.", "warning"));
}

asio::awaitable<PageResult> restore_scratchpad(http::State<HtmlState> state, RequireUser user, PathText id) {
    auto restored = co_await Scratchpad::restore(*id, user->id, state->db());
    if (!restored) co_return HtmlError(std::move(restored.error()));
    co_return co_await scratchpad_main_section(
        *state, *user, std::nullopt,
        toast_text("Scratchpad restored", "The scratchpad is back in your active list.", "info"));
}

// POST "/scratchpad/{id}/ingest": a blank scratchpad is skipped (400 with a toast); otherwise one
// text task is queued and the scratchpad archived as ingested, together.
asio::awaitable<PageResult> ingest_scratchpad(http::State<HtmlState> state, RequireUser user, PathText id) {
    auto pad = co_await Scratchpad::get_by_id(*id, user->id, state->db());
    if (!pad) co_return HtmlError(std::move(pad.error()));
    if (platform::text::trim_white_space(pad->content).empty()) {
        auto skipped = http::Response::empty(http::beast_http::status::bad_request);
        skipped.set_header("HX-Trigger",
                           toast_text("Ingestion skipped", "Cannot ingest an empty scratchpad.", "warning"));
        co_return skipped;
    }
    auto task = types::IngestionTask::make(
        types::IngestionPayload{types::IngestionPayload::Text{pad->content, "Scratchpad: " + pad->title, "scratchpad",
                                                              user->id}},
        user->id);
    auto queued = co_await Scratchpad::archive_with_task(*id, user->id, task, state->db());
    if (!queued) co_return HtmlError(std::move(queued.error()));
    co_return co_await scratchpad_main_section(
        *state, *user, std::nullopt,
        toast_text("Ingestion queued", "\"" + pad->title + "\" archived and added to the ingestion queue.", "success"));
}

}  // namespace html_router::routes
