#pragma once
// A counting semaphore for coroutines whose waiters are served in the order they began to wait.
// A permit is an owned value that returns itself when dropped. Abandoning a wait (cancelling the
// awaiting operation) takes no permit: a permit handed to a waiter that was abandoned at the
// same moment passes on to the next waiter. Thread-safe; never closed.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>

namespace composite_retrieval::reranking {

namespace asio = boost::asio;

class FairSemaphore : public std::enable_shared_from_this<FairSemaphore> {
public:
    // One permit held; returns it to its semaphore when dropped.
    class Permit {
    public:
        Permit() = default;
        Permit(Permit&&) noexcept = default;
        Permit& operator=(Permit&& other) noexcept;
        ~Permit() { release(); }
        bool held() const { return semaphore_ != nullptr; }

    private:
        friend class FairSemaphore;
        explicit Permit(std::shared_ptr<FairSemaphore> semaphore) : semaphore_(std::move(semaphore)) {}
        void release();
        std::shared_ptr<FairSemaphore> semaphore_;
    };

    static std::shared_ptr<FairSemaphore> make(std::size_t permits);

    // Waits, without a time limit, for a permit; earlier waiters first.
    asio::awaitable<Permit> acquire();

    std::size_t available() const;

private:
    struct Waiter {
        explicit Waiter(const asio::any_io_executor& executor) : wake(executor, 1) {}
        asio::experimental::concurrent_channel<void(boost::system::error_code)> wake;
        bool granted = false;  // guarded by the semaphore's mutex
    };

    explicit FairSemaphore(std::size_t permits) : available_(permits) {}
    void give_back();

    mutable std::mutex mutex_;
    std::size_t available_;
    std::deque<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace composite_retrieval::reranking
