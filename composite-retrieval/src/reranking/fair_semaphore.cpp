#include "composite_retrieval/reranking/fair_semaphore.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <boost/system/system_error.hpp>

namespace composite_retrieval::reranking {

FairSemaphore::Permit& FairSemaphore::Permit::operator=(Permit&& other) noexcept {
    if (this != &other) {
        release();
        semaphore_ = std::move(other.semaphore_);
    }
    return *this;
}

void FairSemaphore::Permit::release() {
    if (auto semaphore = std::move(semaphore_)) semaphore->give_back();
}

std::shared_ptr<FairSemaphore> FairSemaphore::make(std::size_t permits) {
    return std::shared_ptr<FairSemaphore>(new FairSemaphore(permits));
}

std::size_t FairSemaphore::available() const {
    std::lock_guard lock(mutex_);
    return available_;
}

void FairSemaphore::give_back() {
    std::shared_ptr<Waiter> next;
    {
        std::lock_guard lock(mutex_);
        if (waiters_.empty()) {
            ++available_;
            return;
        }
        next = std::move(waiters_.front());
        waiters_.pop_front();
        next->granted = true;
    }
    next->wake.try_send(boost::system::error_code{});
}

asio::awaitable<FairSemaphore::Permit> FairSemaphore::acquire() {
    auto executor = co_await asio::this_coro::executor;
    std::shared_ptr<Waiter> waiter;
    {
        std::lock_guard lock(mutex_);
        // A free permit goes to a newcomer only when nobody is queued before it.
        if (available_ > 0 && waiters_.empty()) {
            --available_;
            co_return Permit(shared_from_this());
        }
        waiter = std::make_shared<Waiter>(executor);
        waiters_.push_back(waiter);
    }
    // Only a grant or the cancellation of this wait wakes it; which one it was is decided under
    // the lock, so a permit granted at the last moment is kept (and passes on when the abandoned
    // caller drops it).
    co_await waiter->wake.async_receive(asio::as_tuple(asio::use_awaitable));
    {
        std::lock_guard lock(mutex_);
        if (!waiter->granted) {
            std::erase(waiters_, waiter);
            throw boost::system::system_error(asio::error::operation_aborted);
        }
    }
    co_return Permit(shared_from_this());
}

}  // namespace composite_retrieval::reranking
