// The status of an ingestion task, as it changes.

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "common/storage/types/ingestion_task.hpp"
#include "platform/http/server/event_stream.hpp"
#include "platform/jinja/environment.hpp"
#include "platform/log/log.hpp"
#include "routes/ingestion/handlers.hpp"
#include "routes/record_key.hpp"

namespace html_router::routes {

namespace types = common::storage::types;
using types::IngestionTask;
using types::TaskState;

namespace {

constexpr std::string_view kLogTarget = "html_router::routes::ingestion::handlers";
// Counts failed reads in a row; a successful read starts the count again.
constexpr std::uint32_t kMaxConsecutiveFailures = 3;

// Sends the data as it stands, so it suits only fixed texts, numbers and rendered markup; other
// texts go through text_event.
http::Event event(std::string_view name, std::string_view data) { return http::Event::named(name).data(data); }

// The page swaps the data in as HTML, so every text from the record or the request is escaped.
http::Event text_event(std::string_view name, std::string_view text) {
    std::string escaped;
    platform::jinja::escape_html(text, escaped);
    return event(name, escaped);
}

// Without a message the label stays bare; with "timeout" it becomes "Failed permanently: timeout".
std::string with_error(std::string label, const std::optional<std::string>& message) {
    if (message) label += ": " + *message;
    return label;
}

}  // namespace

// Returns plain text, with the error message unescaped; the caller has to escape it before it
// reaches a page, as text_event does.
std::string task_status_label(const IngestionTask& task) {
    // The prefix brings its own trailing space: "Processing " on attempt 1 of 3 gives "Processing
    // (attempt 1 of 3)".
    auto attempt = [&](std::string_view prefix) {
        return fmt::format("{}(attempt {} of {})", prefix, task.attempts, task.max_attempts);
    };
    switch (task.state) {
        case TaskState::Pending: return "Pending";
        case TaskState::Reserved: return attempt("Reserved ");
        case TaskState::Processing: return attempt("Processing ");
        case TaskState::Succeeded: return "Completed";
        // Failed still has a retry ahead, while DeadLetter is the state that has given up, hence
        // the two wordings.
        case TaskState::Failed: return with_error(attempt("Retry scheduled "), task.error_message);
        case TaskState::Cancelled: return "Cancelled";
        case TaskState::DeadLetter: return with_error("Failed permanently", task.error_message);
    }
    // Reached only by a value without a case above. With no default in the switch, compilers can
    // warn when a new state is not handled.
    return std::string(types::as_str(task.state));
}

http::Response task_stream_error_event(std::string message) {
    // The producer owns the message because it runs after this function has returned. One event
    // needs no keep-alive, hence the nullopt.
    return http::event_stream(
        [message = std::move(message)](http::EventSink sink) -> asio::awaitable<void> {
            co_await sink.send(text_event("error", message));
        },
        std::nullopt);
}

http::Response task_status_events(std::string task_id, std::shared_ptr<const HtmlState> state,
                                   std::chrono::milliseconds poll_interval) {
    // The producer outlives the request handler, so it holds its own id and a share of the state
    // instead of references.
    auto producer = [task_id = std::move(task_id), state = std::move(state),
                     poll_interval](http::EventSink sink) -> asio::awaitable<void> {
        asio::steady_timer wait(co_await asio::this_coro::executor);
        std::uint32_t failures = 0;
        for (;;) {
            // Three outcomes: the read failed, it worked but found no record, or it found the
            // task. Only the first is tried again.
            auto read = co_await state->db().get_item<IngestionTask>(task_id);
            if (!read) {
                // A read cancelled because the client left ends the stream; it is no database fault.
                auto cancel = co_await asio::this_coro::cancellation_state;
                if (cancel.cancelled() != asio::cancellation_type::none) co_return;
                platform::log::error(kLogTarget, "Database error while fetching task '" + task_id +
                                                     "': " + read.error().debug());
                // Counted before the event is sent, so the first failure reads "attempt 1".
                ++failures;
                if (!co_await sink.send(event("error", fmt::format("Temporary error fetching task update (attempt {}).",
                                                                   failures))))
                    co_return;
                // Failures 1 and 2 send their event and wait for the next round; the third sends
                // its event, then the final error and close_stream, and ends the stream.
                if (failures >= kMaxConsecutiveFailures) {
                    platform::log::error(kLogTarget,
                                         "Max consecutive DB errors reached for task '" + task_id + "'. Closing stream.");
                    co_await sink.send(event("error", "Persistent error fetching task updates. Stream closed."));
                    co_await sink.send(event("close_stream", "Stream complete"));
                    co_return;
                }
            } else if (!*read) {
                co_await sink.send(event("error", "Task not found during update polling."));
                co_return;
            } else {
                failures = 0;
                const auto& task = **read;
                // Sent after every successful read, even if nothing changed. The wait is at the
                // end of the loop, so the first status goes out without delay. A false from send
                // ends the stream.
                if (!co_await sink.send(text_event("status", task_status_label(task)))) co_return;
                // A final state cannot change, so polling stops. close_stream goes last, after the
                // events the page still has to act on; their results are ignored because the
                // coroutine ends anyway.
                if (types::is_terminal(task.state)) {
                    // A failed render must not hold up the closing events, so plain "Ok" stands in
                    // for the icon. The icon is markup and therefore goes through event,
                    // unescaped.
                    auto check = state->template_engine().render("icons/check_icon.html",
                                                                 common::utils::template_engine::Value(
                                                                     platform::jinja::Map{}));
                    // Made before the co_await: g++ 12 frees a conditional's temporary there twice.
                    std::string check_mark = check ? std::move(*check) : std::string("Ok");
                    co_await sink.send(event("stop_loading", check_mark));
                    co_await sink.send(event("update_latest_content", "Update latest content"));
                    co_await sink.send(event("close_stream", "Stream complete"));
                    co_return;
                }
            }
            // The pause starts after the read and the send, so a round lasts the interval plus
            // their time. Failed reads wait just as long.
            wait.expires_after(poll_interval);
            // With use_awaitable a cancelled wait throws, which also ends the loop.
            co_await wait.async_wait(asio::use_awaitable);
        }
    };
    return http::event_stream(std::move(producer), http::KeepAlive{std::chrono::seconds(15), "keep-alive-ping"});
}

// GET "/task/status-stream?task_id=": always an event stream; every refusal is its one "error".
asio::awaitable<PageResult> get_task_updates_stream(http::State<HtmlState> state,
                                                    http::Extension<session::AuthSession> auth,
                                                    http::Query<TaskStatusQuery> query) {
    const auto& user = auth->current_user();
    // Checked here and not through a RequireUser parameter, so that a missing user is answered
    // with an event too.
    if (!user) co_return task_stream_error_event("User not authenticated");
    const auto& task_id = query->task_id;
    // An id that cannot name a record gets the same answer as an unknown one, without a read.
    if (!can_name_record(task_id)) co_return task_stream_error_event("Task with ID '" + task_id + "' not found.");
    auto task = co_await state->db().get_item<IngestionTask>(task_id);
    if (!task) {
        platform::log::error(kLogTarget,
                             "Failed to fetch task '" + task_id + "' for authorization: " + task.error().debug());
        co_return task_stream_error_event("An error occurred while retrieving task details. Please try again later.");
    }
    if (!*task) co_return task_stream_error_event("Task with ID '" + task_id + "' not found.");
    // task_status_events does not compare owners itself, so it may be called only after this
    // check.
    if ((*task)->user_id != user->id)
        co_return task_stream_error_event("Access denied: You do not have permission to view updates for this task.");
    co_return task_status_events(task_id, state.shared(), kTaskPollInterval);
}

}  // namespace html_router::routes
