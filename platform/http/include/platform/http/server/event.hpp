#pragma once
// One server-sent event and the producer's end of an event stream (see event_stream.hpp).

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace platform::http {

namespace asio = boost::asio;

class Event {
public:
    static Event named(std::string_view name) { return Event().event(name); }

    Event& event(std::string_view name) & { name_ = name; return *this; }
    Event&& event(std::string_view name) && { name_ = name; return std::move(*this); }
    // Data with line breaks goes out as one "data:" line per line.
    Event& data(std::string_view text) & { data_ = text; return *this; }
    Event&& data(std::string_view text) && { data_ = text; return std::move(*this); }
    Event& id(std::string_view id) & { id_ = id; return *this; }
    Event&& id(std::string_view id) && { id_ = id; return std::move(*this); }

    // The event in the wire format, ending with its empty line.
    std::string frame() const;

private:
    std::string name_;
    std::optional<std::string> data_;
    std::optional<std::string> id_;
};

// A comment line ": <text>" and its empty line.
std::string comment_frame(std::string_view text);

struct EventChannel;

// The producer's end of a stream. Cheap to copy; every copy feeds the same stream, from any thread.
class EventSink {
public:
    explicit EventSink(std::shared_ptr<EventChannel> channel) : channel_(std::move(channel)) {}
    // Waits until the connection has taken the event; false once the client has gone (the
    // producer should return then).
    asio::awaitable<bool> send(Event event);
    asio::awaitable<bool> send_frame(std::string frame);

private:
    std::shared_ptr<EventChannel> channel_;
};

}  // namespace platform::http
