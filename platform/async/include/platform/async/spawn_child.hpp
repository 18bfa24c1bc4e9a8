#pragma once
// spawn_child: co_spawn for a coroutine that something may cancel, such as a child of
// make_parallel_group or one side of `&&` / `||` (operators.hpp). Use it for every such child.
//
// Boost 1.81's co_spawn throws operation_aborted out of its entry point, past its completion
// handler, when its coroutine is cancelled before it first ran, or ends without suspending once a
// cancellation came: the exception leaves io_context::run() and the process ends, and the group
// never hears from that child. spawn_child holds a cancellation back until the child has started;
// a child cancelled before it started completes, without running, with operation_aborted as its
// exception, which its group reports like any other failure. Once the child has ended, a
// cancellation is dropped.
//
// Same completion signatures as co_spawn: void(std::exception_ptr, T), or void(std::exception_ptr)
// for awaitable<void>; T must be default-constructible, as for co_spawn. The child's executor must
// run one handler at a time (a strand, or a loop run by one thread): cancellations are handed to
// the child there.

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>

namespace platform::async {

namespace detail {

namespace asio = boost::asio;

// Whether the child has started or ended, and the cancellation it listens to. Touched only on the
// child's executor.
template <class Executor>
class ChildGate {
public:
    explicit ChildGate(Executor executor) : executor_(std::move(executor)) {}

    const Executor& executor() const { return executor_; }
    asio::cancellation_slot child_slot() { return child_signal_.slot(); }

    // True when the child may run; false when a cancellation came before it started.
    bool start() {
        started_ = true;
        ended_ = pending_ != asio::cancellation_type::none;
        return !ended_;
    }
    void end() { ended_ = true; }

    void cancel(asio::cancellation_type_t type) {
        if (ended_) return;
        if (!started_) {
            pending_ = pending_ | type;
            return;
        }
        child_signal_.emit(type);
    }

private:
    Executor executor_;
    asio::cancellation_signal child_signal_;
    bool started_ = false;
    bool ended_ = false;
    asio::cancellation_type_t pending_ = asio::cancellation_type::none;
};

// Sits in the caller's cancellation slot; the caller may emit from any thread.
template <class Executor>
struct ForwardCancellation {
    std::shared_ptr<ChildGate<Executor>> gate;

    void operator()(asio::cancellation_type_t type) {
        asio::dispatch(gate->executor(), [gate = gate, type] { gate->cancel(type); });
    }
};

// The coroutine that co_spawn runs: the child, between the gate's start and end.
template <class T, class Executor>
asio::awaitable<T, Executor> run_child(std::shared_ptr<ChildGate<Executor>> gate, asio::awaitable<T, Executor> child) {
    if (!gate->start()) throw boost::system::system_error(asio::error::operation_aborted, "spawn_child");
    std::exception_ptr failure;
    std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(child);
            value.emplace(true);
        } else {
            value.emplace(co_await std::move(child));
        }
    } catch (...) {
        failure = std::current_exception();
    }
    gate->end();
    // co_spawn's entry point co_awaits once more after the child; a cancellation that reached the
    // child must not make that throw.
    co_await asio::this_coro::throw_if_cancelled(false);
    if (failure) std::rethrow_exception(failure);
    if constexpr (!std::is_void_v<T>) co_return std::move(*value);
}

// co_spawn's handler: hands the outcome to the caller's handler on the caller's executor, as
// co_spawn would. It names no executor of its own, so co_spawn passes cancellations to the child
// at once, on the child's executor.
template <class Handler, class Executor>
class ChildCompletion {
public:
    ChildCompletion(Handler handler, std::shared_ptr<ChildGate<Executor>> gate)
        : work_(asio::prefer(asio::get_associated_executor(handler, gate->executor()),
                             asio::execution::outstanding_work.tracked)),
          handler_(std::move(handler)),
          gate_(std::move(gate)) {}

    template <class... Args>
    void operator()(std::exception_ptr failure, Args... value) {
        asio::dispatch(work_, [handler = std::move(handler_), failure, ... value = std::move(value)]() mutable {
            std::move(handler)(failure, std::move(value)...);
        });
    }

private:
    std::decay_t<typename asio::prefer_result<asio::associated_executor_t<Handler, Executor>,
                                              asio::execution::outstanding_work_t::tracked_t>::type>
        work_;
    Handler handler_;
    std::shared_ptr<ChildGate<Executor>> gate_;  // owns the signal co_spawn listens to
};

struct InitiateChild {
    template <class Handler, class Executor, class T>
    void operator()(Handler&& handler, Executor executor, asio::awaitable<T, Executor> child) const {
        auto gate = std::make_shared<ChildGate<Executor>>(std::move(executor));
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) slot.template emplace<ForwardCancellation<Executor>>(gate);
        auto child_slot = gate->child_slot();
        const auto& on = gate->executor();
        asio::co_spawn(on, run_child(gate, std::move(child)),
                       asio::bind_cancellation_slot(
                           child_slot, ChildCompletion<std::decay_t<Handler>, Executor>(std::forward<Handler>(handler), gate)));
    }
};

template <class T>
struct ChildSignature {
    using type = void(std::exception_ptr, T);
};
template <>
struct ChildSignature<void> {
    using type = void(std::exception_ptr);
};

}  // namespace detail

// Runs `child` on `executor` like co_spawn(executor, child, token); by default a deferred
// operation for make_parallel_group.
template <class Executor, class T, class AwaitableExecutor, class Token = boost::asio::deferred_t>
auto spawn_child(const Executor& executor, boost::asio::awaitable<T, AwaitableExecutor> child,
                 Token&& token = boost::asio::deferred_t()) {
    return boost::asio::async_initiate<Token, typename detail::ChildSignature<T>::type>(
        detail::InitiateChild{}, token, AwaitableExecutor(executor), std::move(child));
}

}  // namespace platform::async
