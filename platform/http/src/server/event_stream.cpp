/*
 * Turns events into the text frames of an event stream and hands them to the connection that
 * writes them. A producer calls send, which formats the event with frame and passes the text
 * through send_frame into the shared channel. event_stream only builds the response that carries
 * the producer; it does not start it.
 */
#include "platform/http/server/event_stream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "event_channel.hpp"

namespace platform::http {
namespace {

// One "<field>: <line>" per line; CR LF, CR and LF all end a line.
void append_lines(std::string& out, std::string_view field, std::string_view text) {
    std::size_t start = 0;
    // Running i up to and including text.size() flushes the last line, so empty text still gives
    // one line; "a\r\nb" gives two.
    for (std::size_t i = 0; i <= text.size(); ++i) {
        bool end = i == text.size();
        if (!end && text[i] != '\n' && text[i] != '\r') continue;
        out.append(field).append(": ").append(text.substr(start, i - start)).push_back('\n');
        if (!end && text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
        start = i + 1;
    }
}

}  // namespace

std::string Event::frame() const {
    std::string out;
    if (!name_.empty()) append_lines(out, "event", name_);
    if (data_) append_lines(out, "data", *data_);
    if (id_) append_lines(out, "id", *id_);
    out.push_back('\n');
    return out;
}

std::string comment_frame(std::string_view text) {
    std::string out;
    append_lines(out, "", text);
    out.push_back('\n');
    return out;
}

asio::awaitable<bool> EventSink::send(Event event) { co_return co_await send_frame(event.frame()); }

asio::awaitable<bool> EventSink::send_frame(std::string frame) {
    // The channel holds nothing, so this waits until the connection takes the frame; a closed
    // channel gives false.
    auto [ec] = co_await channel_->frames.async_send(boost::system::error_code(), std::move(frame),
                                                      asio::as_tuple(asio::use_awaitable));
    co_return !ec;
}

Response event_stream(EventProducer producer, std::optional<KeepAlive> keep_alive) {
    Response response(beast_http::status::ok, "text/event-stream",
                      EventStreamBody{std::move(producer), std::move(keep_alive)});
    response.set_header(beast_http::field::cache_control, "no-cache");
    // Proxies such as nginx would otherwise hold events back in their buffers.
    response.set_header("X-Accel-Buffering", "no");
    return response;
}

}  // namespace platform::http
