// Stored files.

#include "common/storage/store.hpp"
#include "common/storage/types/file_info.hpp"
#include "platform/http/server/event.hpp"
#include "routes/index/download_headers.hpp"
#include "routes/index/handlers.hpp"

namespace html_router::routes {

using common::storage::types::FileInfo;

// GET "/file/{id}": the owner's file as an attachment, streamed from object storage as the
// client reads; a missing record and a failed read both answer 404, another user's file 401.
asio::awaitable<PageResult> serve_file(http::State<HtmlState> state, RequireUser user, PathText id) {
    auto file = co_await FileInfo::get_by_id(*id, state->db());
    if (!file)
        co_return TemplateResponse::error(404, "Page Not Found",
                                          "The page you're looking for doesn't exist or was removed.");
    if (file->user_id != user->id)
        co_return TemplateResponse::error(401, "Unauthorized", "You need to be logged in to access this page.");
    auto opened = co_await common::storage::store::get_stream_at(file->path, state->config);
    if (!opened)
        co_return TemplateResponse::error(500, "Internal Server Error", "Something went wrong on our end.");

    // The connection's streamed body: the head goes at once, then each piece as its own chunk.
    auto producer = [pieces = std::move(*opened)](http::EventSink sink) mutable -> asio::awaitable<void> {
        while (auto piece = co_await pieces.next()) {
            if (!*piece) co_return;  // the head is out: a failed read can only cut the body short
            if (!co_await sink.send_frame(std::move(**piece))) co_return;
        }
    };
    http::Response response(http::beast_http::status::ok, download_content_type(file->mime_type),
                            http::EventStreamBody{std::move(producer), std::nullopt});
    response.set_header("content-disposition", attachment_disposition(file->file_name));
    response.set_header("cache-control", "private, max-age=31536000, immutable");
    co_return response;
}

}  // namespace html_router::routes
