#pragma once
// The requests in flight on one connection, by id, each with its deadline. One timer of the
// connection, armed for the earliest deadline, times them out, so a request arms no timer of its
// own. Answers go to their waiters in batches: one hand-off to each waiters' executor for all
// that the reader has read meanwhile, not one per answer, so a pool's threads do not take turns
// at every answer, and a busy executor holds up no other's waiters.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "io_thread.hpp"
#include "reply.hpp"
#include "transport.hpp"

namespace platform::surreal::detail {

class CallTable final : public Inbox, public std::enable_shared_from_this<CallTable> {
public:
    // `timeout` is each request's time from add to its answer. The deadline timer runs on
    // `executor`; `io`, when given, is the connection's own thread that executor belongs to, kept
    // until the timer is gone (the table may be released last on that thread).
    CallTable(asio::any_io_executor executor, std::chrono::milliseconds timeout,
              std::shared_ptr<IoThread> io = nullptr);

    // Registers a request; the connection's failure instead when it is closed already. `method`
    // names the request in its time-out.
    std::optional<Error> add(std::uint64_t id, std::shared_ptr<Reply> reply, std::string method);

    std::optional<Error> on_message(std::string_view bytes, std::optional<std::uint64_t> known_id) override;
    // The waiters answered by one read are resumed as one batch per executor, handed over once
    // all are settled.
    std::optional<Error> on_messages(std::span<const std::string_view> messages) override;
    void on_failed(std::uint64_t id, Error error) override;
    void on_closed(Error error) override;

    // Runs `hook` once with the connection's failure when it closes, after its waiters have
    // failed; at once when it has closed already.
    void when_closed(std::move_only_function<void(const Error&)> hook);

private:
    using Clock = std::chrono::steady_clock;

    struct Waiting {
        std::shared_ptr<Reply> reply;
        Clock::time_point deadline;
        std::string method;
    };

    void deliver(std::uint64_t id, Settled answer);
    std::optional<Waiting> take(std::uint64_t id);
    Error timed_out(std::string_view method) const;
    void settle(Reply& reply, Settled answer);
    // Under mutex_.
    void arm(Clock::time_point at);
    void sweep();
    // Unlocks ready_mutex_ and has the executor resume its batch.
    void schedule_drain(std::unique_lock<std::mutex>& lock, asio::any_io_executor executor);
    void drain(const asio::any_io_executor& executor);
    static constexpr std::size_t kResumedTogether = 8;  // waiters whose requests leave in one write

    std::shared_ptr<IoThread> io_;  // first: it outlives the timer
    std::chrono::milliseconds timeout_;
    std::mutex mutex_;
    std::unordered_map<std::uint64_t, Waiting> waiting_;
    std::optional<Error> closed_;
    std::move_only_function<void(const Error&)> closed_hook_;
    asio::steady_timer timer_;  // used under mutex_
    bool armed_ = false;

    // The answered waiters not yet resumed, by executor. An executor is here while its drain is
    // scheduled or running: one at a time.
    struct Batch {
        asio::any_io_executor executor;
        std::vector<Resumption> waiters;
    };
    std::mutex ready_mutex_;
    std::vector<Batch> ready_;
    // While a read's answers are settled, the new batches wait here to be scheduled at its end.
    bool gathering_ = false;
    std::vector<asio::any_io_executor> gathered_;
};

}  // namespace platform::surreal::detail
