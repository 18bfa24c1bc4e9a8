/*
 * Uploads with the same key pass one at a time: the first gets its pass at once, later ones park
 * their handler in the key's queue until the destructor of the current pass calls leave().
 */
#include "file_info_gate.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace common::storage::types {

DigestGate& DigestGate::shared() {
    static DigestGate gate;
    return gate;
}

asio::awaitable<DigestGate::Pass> DigestGate::enter(std::string key) {
    auto initiate = [this, &key](auto handler) {
        std::unique_lock lock(mutex_);
        auto [queue, free] = held_.try_emplace(key);
        if (!free) {
            // Resumes the waiting upload on its own executor, never inside leave().
            queue->second.emplace_back([handler = std::move(handler)]() mutable {
                auto executor = asio::get_associated_executor(handler);
                asio::post(executor, std::move(handler));
            });
            return;
        }
        lock.unlock();
        asio::post(std::move(handler));
    };
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(initiate, asio::use_awaitable);
    co_return Pass(this, std::move(key));
}

void DigestGate::leave(const std::string& key) {
    std::unique_lock lock(mutex_);
    auto queue = held_.find(key);
    if (queue == held_.end()) return;
    // With nobody waiting the key is removed, so the next enter() finds it free.
    if (queue->second.empty()) {
        held_.erase(queue);
        return;
    }
    // The key stays in the map during the handover, so a newcomer queues up instead of slipping in
    // ahead.
    auto next = std::move(queue->second.front());
    queue->second.pop_front();
    // The mutex is released first, so it is not held while the waiter is posted.
    lock.unlock();
    next();
}

}  // namespace common::storage::types
