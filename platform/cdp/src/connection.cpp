/*
 * Speaks the DevTools protocol over one socket: JSON messages, each ended by a NUL byte, are
 * written by send and cut out of buffer_ by receive. Both call and wait_for_event read through
 * receive, so an event that arrives while a call waits for its answer goes through keep into
 * events_, where a later wait can find it. Commands and the replies to dialogs take their ids from
 * the one counter next_id_, which is how an answer is matched to its command. Lost connections,
 * timeouts and error answers come back as Error values.
 */
#include "platform/cdp/connection.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

namespace platform::cdp {

std::string Error::debug() const {
    // Indexed by the numeric value of kind, so the names must stay in the order of the
    // enumerators. The message is printed quoted and escaped, as in Timeout("timed out").
    static constexpr const char* kNames[] = {"Launch", "Closed", "Timeout", "Protocol", "Script", "Navigation"};
    return fmt::format("{}({:?})", kNames[static_cast<int>(kind)], message);
}

namespace {

// A member that must be text; a browser that sends another type gets it ignored, not a throw.
std::string text_member(const Json& message, const char* name) {
    auto found = message.find(name);
    return found != message.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// An error without a usable "message" text is shown as its whole JSON, so the caller still sees
// what was sent.
std::string error_message(const Json& error) {
    auto text = error.is_object() ? text_member(error, "message") : std::string();
    return text.empty() ? error.dump() : text;
}

}  // namespace

Connection::Connection(int fd) : fd_(fd) {}

// The source is left with -1, so its destructor closes nothing and the descriptor has one owner.
// The id counter moves along too, so new commands cannot reuse the id of an earlier one.
Connection::Connection(Connection&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      next_id_(other.next_id_),
      buffer_(std::move(other.buffer_)),
      events_(std::move(other.events_)) {}

Connection::~Connection() { shut_down(); }

// Can be called repeatedly: after the first call fd_ is -1, which send and receive report as
// Closed.
void Connection::shut_down() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

std::expected<void, Error> Connection::send(const Json& message) {
    if (fd_ < 0) return std::unexpected(Error{Error::Kind::Closed, "Browser connection is closed"});
    std::string text = message.dump();
    text.push_back('\0');
    std::string_view rest = text;
    // The socket may take only part of the text, so the rest is offered again: if 100 of 250 bytes
    // go out, the next round starts at byte 100.
    while (!rest.empty()) {
        // MSG_NOSIGNAL: a browser that died must give an error, not a SIGPIPE.
        ssize_t n = ::send(fd_, rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0)
            return std::unexpected(
                Error{Error::Kind::Closed, fmt::format("Browser connection lost: {}", std::strerror(errno))});
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

std::expected<Json, Error> Connection::receive(Clock::time_point deadline) {
    for (;;) {
        // Buffered messages come before the checks of descriptor and deadline, so one that has
        // fully arrived is delivered even after the connection closed or the time ran out.
        if (auto end = buffer_.find('\0'); end != std::string::npos) {
            Json message = Json::parse(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(end), nullptr,
                                       /*allow_exceptions=*/false);
            // Removed before it is judged, so a malformed message fails one call and is not met
            // again by the next. With end at 2, three bytes go, the NUL included, and the start of
            // a following message stays.
            buffer_.erase(0, end + 1);
            if (message.is_discarded() || !message.is_object())
                return std::unexpected(Error{Error::Kind::Protocol, "Browser sent a message that is not JSON"});
            return message;
        }
        if (fd_ < 0) return std::unexpected(Error{Error::Kind::Closed, "Browser connection is closed"});
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        // The cast cuts off fractions, so less than one millisecond left already counts as timed
        // out.
        if (left <= 0) return std::unexpected(Error{Error::Kind::Timeout, "timed out"});
        pollfd wanted{fd_, POLLIN, 0};
        // poll takes an int, so a long wait is cut into slices of at most 1,000,000 ms. A slice
        // that ends without data goes round the loop, where the deadline is checked again.
        int ready = ::poll(&wanted, 1, static_cast<int>(std::min<long long>(left, 1'000'000)));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0)
            return std::unexpected(
                Error{Error::Kind::Closed, fmt::format("Browser connection lost: {}", std::strerror(errno))});
        if (ready == 0) continue;
        char chunk[64 * 1024];
        ssize_t n = ::read(fd_, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            shut_down();
            return std::unexpected(Error{Error::Kind::Closed, "Browser closed the connection"});
        }
        buffer_.append(chunk, static_cast<std::size_t>(n));
    }
}

void Connection::drop_events(std::string_view session_id) {
    std::erase_if(events_, [&](const Event& e) { return e.session_id == session_id; });
}

void Connection::keep(Json message) {
    if (text_member(message, "method") == "Page.javascriptDialogOpening") dismiss_dialog(message);
    // A page that floods events must not grow the queue without bound; the oldest go first.
    if (events_.size() >= kKeptEventLimit) events_.pop_front();
    Event event;
    event.method = text_member(message, "method");
    event.session_id = text_member(message, "sessionId");
    // The message is owned here, so its params can be moved out; an event without params keeps the
    // default value.
    if (auto params = message.find("params"); params != message.end()) event.params = std::move(*params);
    events_.push_back(std::move(event));
}

void Connection::dismiss_dialog(const Json& opening) {
    // An open dialog holds the page's load and every later command; nobody is there to answer it.
    // Leaving the page is let through, so a navigation never waits on "beforeunload".
    const auto params = opening.find("params");
    const bool leaving = params != opening.end() && params->is_object() && text_member(*params, "type") == "beforeunload";
    // This can run while call is waiting: if that call has id 5, this command gets 6, and its
    // answer fails the id comparison there. wait_for_event skips it because it carries an id.
    Json command = {{"id", next_id_++}, {"method", "Page.handleJavaScriptDialog"}, {"params", {{"accept", leaving}}}};
    if (auto session = text_member(opening, "sessionId"); !session.empty()) command["sessionId"] = session;
    (void)send(command);  // its answer is skipped like any answer nobody waits for
}

std::expected<Json, Error> Connection::call(std::string_view method, Json params, std::string_view session_id,
                                            std::chrono::milliseconds timeout) {
    const long id = next_id_++;
    // Null params are sent as an empty object.
    Json message = {{"id", id}, {"method", method}, {"params", params.is_null() ? Json::object() : std::move(params)}};
    if (!session_id.empty()) message["sessionId"] = session_id;
    if (auto sent = send(message); !sent) return std::unexpected(sent.error());
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        auto answer = receive(deadline);
        if (!answer) {
            auto failure = answer.error();
            // receive does not know what was being waited for, so the method name is put in here.
            if (failure.kind == Error::Kind::Timeout) failure.message = fmt::format("{} timed out", method);
            return std::unexpected(std::move(failure));
        }
        auto found = answer->find("id");
        // A message without an id is an event; it is kept for a later wait_for_event.
        if (found == answer->end()) {
            keep(std::move(*answer));
            continue;
        }
        if (!found->is_number_integer() || found->get<long>() != id) continue;  // a late answer to a timed-out call
        if (auto error = answer->find("error"); error != answer->end())
            return std::unexpected(Error{Error::Kind::Protocol,
                                         fmt::format("{} failed: {}", method, error_message(*error))});
        auto result = answer->find("result");
        return result == answer->end() ? Json::object() : std::move(*result);
    }
}

std::expected<Event, Error> Connection::wait_for_event(std::string_view method, std::string_view session_id,
                                                       std::chrono::milliseconds timeout,
                                                       const std::function<bool(const Event&)>& accept) {
    auto matches = [&](const Event& e) {
        return e.method == method && e.session_id == session_id && (!accept || accept(e));
    };
    for (auto it = events_.begin(); it != events_.end(); ++it) {
        if (matches(*it)) {
            Event found = std::move(*it);
            // Everything queued before the match goes with it, whatever its session; later events
            // stay.
            events_.erase(events_.begin(), it + 1);
            return found;
        }
    }
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        auto message = receive(deadline);
        if (!message) {
            auto failure = message.error();
            if (failure.kind == Error::Kind::Timeout) failure.message = fmt::format("Waiting for {} timed out", method);
            return std::unexpected(std::move(failure));
        }
        if (message->contains("id")) continue;
        // Goes through keep before it is compared, so that a dialog opening during the wait is
        // answered. keep appends at the back, which is why the new event is found there.
        keep(std::move(*message));
        if (matches(events_.back())) {
            Event found = std::move(events_.back());
            events_.clear();
            return found;
        }
    }
}

}  // namespace platform::cdp
