#pragma once
// One request's answer and its waiter. The answer is settled once (by the reader, the deadline
// sweep, the closing or the waiter's cancellation) and the waiter resumed on its own executor.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/dispatch.hpp>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "platform/surreal/error.hpp"
#include "platform/surreal/value.hpp"

namespace platform::surreal::detail {

namespace asio = boost::asio;
using Answer = std::expected<Value, Error>;

// An answer as it arrived: its message, decoded by the thread that resumes its waiter, so that
// the reader's thread neither decodes every answer alone nor allocates what the waiters free.
struct Arrived {
    std::string bytes;
};
using Settled = std::variant<Answer, Arrived>;

// The answer a settled reply gives, decoding one that arrived as bytes.
Answer outcome(Settled settled);

// A waiter and the answer it is to be resumed with. Run on the waiter's executor, it resumes the
// waiter there and then (elsewhere it hands it to that executor).
struct Resumption {
    asio::any_io_executor executor;
    std::move_only_function<void(Answer)> resume;
    Settled answer;

    void operator()() { resume(outcome(std::move(answer))); }
};

class Reply : public std::enable_shared_from_this<Reply> {
public:
    // Settles the reply: gives the waiter to resume when it waits already, else keeps the answer
    // for it. Only the first settling counts.
    std::optional<Resumption> settle(Settled answer);

    // Completes with the answer. A cancelled wait fails at once, and the answer coming later is
    // dropped.
    template <class Token>
    auto wait(Token&& token) {
        return asio::async_initiate<Token, void(Answer)>(
            [self = shared_from_this()](auto handler) {
                auto slot = asio::get_associated_cancellation_slot(handler);
                if (slot.is_connected()) {
                    slot.assign([weak = std::weak_ptr<Reply>(self)](asio::cancellation_type type) {
                        constexpr auto honoured = asio::cancellation_type::terminal | asio::cancellation_type::partial |
                                                  asio::cancellation_type::total;
                        if ((type & honoured) == asio::cancellation_type::none) return;
                        if (auto reply = weak.lock()) reply->cancel();
                    });
                }
                asio::any_io_executor executor = asio::get_associated_executor(handler);
                self->await(std::move(executor), [handler = std::move(handler)](Answer answer) mutable {
                    asio::dispatch(asio::append(std::move(handler), std::move(answer)));
                });
            },
            token);
    }

private:
    void await(asio::any_io_executor executor, std::move_only_function<void(Answer)> resume);
    void cancel();

    std::mutex mutex_;
    bool settled_ = false;
    std::optional<Settled> answer_;     // settled before the waiter came
    std::optional<Resumption> waiter_;  // waiting; its answer is filled in when settled
};

}  // namespace platform::surreal::detail
