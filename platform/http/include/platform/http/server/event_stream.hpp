#pragma once
// Server-sent events. A handler answers with event_stream(producer): the connection writes the
// head at once, then each event the producer sends as its own flushed chunk, and a keep-alive
// comment whenever the stream has been quiet for the interval. Event streams are never compressed.
//
//   co_return event_stream([](EventSink sink) -> asio::awaitable<void> {
//       co_await sink.send(Event::named("status").data("Pending"));
//   }, KeepAlive{});

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/server/event.hpp"
#include "platform/http/server/response.hpp"

namespace platform::http {

// Status 200, "text/event-stream", "Cache-Control: no-cache", "X-Accel-Buffering: no". Without keep_alive no comments are
// sent.
Response event_stream(EventProducer producer, std::optional<KeepAlive> keep_alive = KeepAlive{});

}  // namespace platform::http
