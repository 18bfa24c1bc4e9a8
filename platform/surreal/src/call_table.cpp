#include "call_table.hpp"

#include <boost/asio/defer.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <utility>

#include "platform/surreal/cbor.hpp"
#include "answer.hpp"
#include "resuming_batch.hpp"

namespace platform::surreal::detail {

CallTable::CallTable(asio::any_io_executor executor, std::chrono::milliseconds timeout, std::shared_ptr<IoThread> io)
    : io_(std::move(io)), timeout_(timeout), timer_(std::move(executor)) {}

std::optional<Error> CallTable::add(std::uint64_t id, std::shared_ptr<Reply> reply, std::string method) {
    const auto deadline = Clock::now() + timeout_;
    std::lock_guard lock(mutex_);
    if (closed_) return closed_;
    waiting_.emplace(id, Waiting{std::move(reply), deadline, std::move(method)});
    if (!armed_) arm(deadline);
    return std::nullopt;
}

// Answers are decoded by their waiter's thread. A stream's answer is paired by the id a walk of
// its CBOR finds; one the walk cannot read is decoded here, for its error or its odd but valid
// form.
std::optional<Error> CallTable::on_message(std::string_view bytes, std::optional<std::uint64_t> known_id) {
    if (known_id) {
        deliver(*known_id, Arrived{std::string(bytes)});
        return std::nullopt;
    }
    if (auto peeked = cbor::peek_count(bytes, "id")) {
        if (peeked->found) deliver(peeked->count, Arrived{std::string(bytes)});
        return std::nullopt;
    }
    auto message = decode_answer(bytes);
    if (!message) return message.error();
    // Notifications (live queries) carry no request id; nobody here asked for them.
    if (auto id = answer_id(*message)) deliver(*id, answer_of(std::move(*message)));
    return std::nullopt;
}

std::optional<Error> CallTable::on_messages(std::span<const std::string_view> messages) {
    {
        std::lock_guard lock(ready_mutex_);
        gathering_ = true;
    }
    std::optional<Error> failed;
    for (auto bytes : messages) {
        failed = on_message(bytes, std::nullopt);
        if (failed) break;
    }
    std::unique_lock lock(ready_mutex_);
    gathering_ = false;
    auto executors = std::move(gathered_);
    gathered_.clear();
    for (auto& executor : executors) {
        schedule_drain(lock, std::move(executor));
        lock.lock();
    }
    return failed;
}

void CallTable::on_failed(std::uint64_t id, Error error) {
    if (error.kind != ErrorKind::Timeout) {
        deliver(id, std::unexpected(std::move(error)));
        return;
    }
    // A transport's own deadline is the request's, so it may fire first: the caller reads the
    // same time-out whichever fires.
    if (auto request = take(id)) settle(*request->reply, std::unexpected(timed_out(request->method)));
}

void CallTable::on_closed(Error error) {
    std::unordered_map<std::uint64_t, Waiting> waiting;
    std::move_only_function<void(const Error&)> hook;
    {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        closed_ = error;
        waiting.swap(waiting_);
        timer_.cancel();
        hook = std::move(closed_hook_);
    }
    for (auto& [id, request] : waiting) settle(*request.reply, std::unexpected(error));
    if (hook) hook(error);
}

void CallTable::when_closed(std::move_only_function<void(const Error&)> hook) {
    std::optional<Error> closed;
    {
        std::lock_guard lock(mutex_);
        if (!closed_) {
            closed_hook_ = std::move(hook);
            return;
        }
        closed = closed_;
    }
    hook(*closed);
}

void CallTable::deliver(std::uint64_t id, Settled answer) {
    if (auto request = take(id)) settle(*request->reply, std::move(answer));
}

std::optional<CallTable::Waiting> CallTable::take(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    auto it = waiting_.find(id);
    if (it == waiting_.end()) return std::nullopt;  // timed out or never asked: dropped
    auto request = std::move(it->second);
    waiting_.erase(it);
    return request;
}

void CallTable::settle(Reply& reply, Settled answer) {
    auto resumption = reply.settle(std::move(answer));
    if (!resumption) return;
    std::unique_lock lock(ready_mutex_);
    auto batch = std::find_if(ready_.begin(), ready_.end(),
                              [&](const Batch& b) { return b.executor == resumption->executor; });
    if (batch != ready_.end()) {  // its drain is scheduled or running and takes this one too
        batch->waiters.push_back(std::move(*resumption));
        return;
    }
    ready_.push_back(Batch{resumption->executor, {}});
    ready_.back().waiters.push_back(std::move(*resumption));
    if (gathering_) {
        gathered_.push_back(ready_.back().executor);
        return;
    }
    schedule_drain(lock, ready_.back().executor);
}

// Deferred, not posted: a continuation of the reader's own thread wakes no sleeping thread.
void CallTable::schedule_drain(std::unique_lock<std::mutex>& lock, asio::any_io_executor executor) {
    lock.unlock();
    asio::defer(executor, [self = shared_from_this(), executor] { self->drain(executor); });
}

// Resumes the waiters of one executor one after another, each until it waits again. What the
// waiters of a part of the batch send leaves together at the end of that part, so that on a
// large batch the first requests are out before the rest are resumed. What arrives meanwhile
// is the next batch, drained after this one as a job of its own: on a pool a second thread
// taking it at once would hand the callers' state from thread to thread for every batch.
void CallTable::drain(const asio::any_io_executor& executor) {
    std::vector<Resumption> waiters;
    {
        std::lock_guard lock(ready_mutex_);
        auto batch = std::find_if(ready_.begin(), ready_.end(), [&](const Batch& b) { return b.executor == executor; });
        if (batch == ready_.end()) return;
        waiters.swap(batch->waiters);
    }
    std::size_t next = 0;
    // Also when a resumption throws: the rest are kept, ahead of what came meanwhile.
    struct Continue {
        CallTable& table;
        const asio::any_io_executor& executor;
        std::vector<Resumption>& waiters;
        std::size_t& next;
        ~Continue() {
            std::unique_lock lock(table.ready_mutex_);
            auto batch = std::find_if(table.ready_.begin(), table.ready_.end(),
                                      [&](const Batch& b) { return b.executor == executor; });
            if (batch == table.ready_.end()) batch = table.ready_.insert(table.ready_.end(), Batch{executor, {}});
            batch->waiters.insert(batch->waiters.begin(), std::make_move_iterator(waiters.begin() + next),
                                  std::make_move_iterator(waiters.end()));
            if (batch->waiters.empty()) {
                table.ready_.erase(batch);
                return;
            }
            table.schedule_drain(lock, executor);
        }
    } carry_on{*this, executor, waiters, next};
    while (next < waiters.size()) {
        ResumingBatch part;
        const std::size_t end = std::min(next + kResumedTogether, waiters.size());
        while (next < end) waiters[next++]();
    }
}

void CallTable::arm(Clock::time_point at) {
    armed_ = true;
    timer_.expires_at(at);
    timer_.async_wait([weak = weak_from_this()](const boost::system::error_code&) {
        if (auto self = weak.lock()) self->sweep();
    });
}

// Fails every request past its deadline, then waits for the earliest deadline left. Under steady
// load this runs about once a time-out, over the few requests in flight.
Error CallTable::timed_out(std::string_view method) const {
    return Error::timeout(fmt::format("The database did not answer `{}` within {} ms", method, timeout_.count()));
}

void CallTable::sweep() {
    std::vector<Waiting> expired;
    {
        std::lock_guard lock(mutex_);
        armed_ = false;
        if (closed_) return;
        const auto now = Clock::now();
        std::optional<Clock::time_point> next;
        for (auto it = waiting_.begin(); it != waiting_.end();) {
            if (it->second.deadline <= now) {
                expired.push_back(std::move(it->second));
                it = waiting_.erase(it);
            } else {
                next = next ? std::min(*next, it->second.deadline) : it->second.deadline;
                ++it;
            }
        }
        if (next) arm(*next);
    }
    for (auto& request : expired) {
        settle(*request.reply, std::unexpected(timed_out(request.method)));
    }
}

}  // namespace platform::surreal::detail
