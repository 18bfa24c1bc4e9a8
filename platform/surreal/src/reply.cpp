/*
 * Brings one waiter and one answer together, whichever comes first. settle() keeps an early
 * answer, or returns the waiter packed with it for the caller to resume; await() stores the waiter
 * or takes the kept answer. A mutex guards this state, and outcome() turns what was settled into
 * the final Answer.
 */
#include "reply.hpp"

#include <boost/asio/post.hpp>

#include <utility>

#include "answer.hpp"

namespace platform::surreal::detail {

namespace {

// Posted, never run inside the caller: a cancellation is emitted from inside another
// operation's completion, and an early answer arrives while the waiter is still suspending.
void resume_later(Resumption resumption) {
    auto executor = resumption.executor;
    asio::post(executor, [resumption = std::move(resumption)]() mutable { resumption(); });
}

}  // namespace

Answer outcome(Settled settled) {
    if (auto* answer = std::get_if<Answer>(&settled)) return std::move(*answer);
    // Raw bytes are decoded only here, and a decoding failure becomes the answer.
    auto message = decode_answer(std::get<Arrived>(settled).bytes);
    if (!message) return std::unexpected(std::move(message.error()));
    return answer_of(std::move(*message));
}

std::optional<Resumption> Reply::settle(Settled answer) {
    std::lock_guard lock(mutex_);
    // The first answer wins; one that arrives after cancel() is dropped.
    if (settled_) return std::nullopt;
    settled_ = true;
    if (!waiter_) {
        answer_ = std::move(answer);
        return std::nullopt;
    }
    auto resumption = std::move(*waiter_);
    waiter_.reset();
    resumption.answer = std::move(answer);
    return resumption;
}

void Reply::await(asio::any_io_executor executor, std::move_only_function<void(Answer)> resume) {
    std::unique_lock lock(mutex_);
    if (!answer_) {
        waiter_.emplace(Resumption{std::move(executor), std::move(resume), Settled{}});
        return;
    }
    Resumption resumption{std::move(executor), std::move(resume), std::move(*answer_)};
    answer_.reset();
    // Released first, so that posting happens outside the lock.
    lock.unlock();
    resume_later(std::move(resumption));
}

void Reply::cancel() {
    const boost::system::error_code aborted = asio::error::operation_aborted;
    // Has no effect once an answer has settled the reply.
    auto resumption = settle(std::unexpected(Error::connection("The request was cancelled: " + aborted.message())));
    if (resumption) resume_later(std::move(*resumption));
}

}  // namespace platform::surreal::detail
