#pragma once
// The DevTools protocol over a pipe: one JSON message per command, answer and event, each ended
// by a NUL byte. Commands get increasing ids; an answer is matched by its id, and events that
// arrive meanwhile are kept in order for later waits. Target sessions are flattened: a command
// for a page carries its session id, and so do the page's answers and events.
//
// Synchronous: every call blocks the calling thread until its answer, its event or its time-out.
// One thread at a time; the connection owns its descriptor and closes it when destroyed.
//
// A JavaScript dialog (alert, confirm, prompt) is dismissed as soon as its opening is read, so no
// page can stop its own load or our commands by opening one.

#include <chrono>
#include <deque>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/cdp/error.hpp"

namespace platform::cdp {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

struct Event {
    std::string method;
    std::string session_id;  // empty for events of the browser itself
    Json params;
};

class Connection {
public:
    // Takes over a connected socket (one end of a socketpair; the browser holds the other end as
    // its descriptors 3 and 4).
    explicit Connection(int fd);
    Connection(Connection&& other) noexcept;
    Connection& operator=(Connection&&) = delete;
    Connection(const Connection&) = delete;
    ~Connection();

    // Sends a command and waits for its answer's "result". An answer with "error" is a Protocol
    // failure carrying the method and the browser's message.
    std::expected<Json, Error> call(std::string_view method, Json params, std::string_view session_id,
                                    std::chrono::milliseconds timeout);

    // The first kept or arriving event of the method and session that `accept` takes (any when
    // absent); it and the kept events before it are consumed.
    std::expected<Event, Error> wait_for_event(std::string_view method, std::string_view session_id,
                                               std::chrono::milliseconds timeout,
                                               const std::function<bool(const Event&)>& accept = {});

    // The events kept so far, oldest first.
    const std::deque<Event>& pending_events() const { return events_; }

    // Forgets the kept events of a session (before a step whose events must be fresh).
    void drop_events(std::string_view session_id);

    // Stops reading and writing; later calls fail with Closed.
    void shut_down();

private:
    std::expected<void, Error> send(const Json& message);
    // The next whole message, or a failure once the deadline passed or the peer went away.
    std::expected<Json, Error> receive(Clock::time_point deadline);
    void keep(Json message);
    void dismiss_dialog(const Json& opening);

    int fd_ = -1;
    long next_id_ = 1;
    std::string buffer_;
    std::deque<Event> events_;
    static constexpr std::size_t kKeptEventLimit = 10000;
};

}  // namespace platform::cdp
