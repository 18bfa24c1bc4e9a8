/*
 * Holds idle connections in one deque shared by the clients of an execution context, guarded by
 * mutex_. keep appends at the back with the current time, so the entries run from oldest to
 * newest; take searches from the back and keep evicts from the front. Connections removed from the
 * deque are destroyed after the lock is released, so closing a socket does not hold up other
 * callers.
 */
#include "client/idle_connections.hpp"

#include <algorithm>
#include <vector>

namespace platform::http::client {

asio::execution_context::id IdleConnections::id;

std::unique_ptr<Connection> IdleConnections::take(std::uint64_t client, const Endpoint& endpoint,
                                                  const asio::any_io_executor& executor, const PoolLimits& limits) {
    // Closed outside the lock.
    std::vector<std::unique_ptr<Connection>> stale;
    std::unique_ptr<Connection> found;
    {
        std::lock_guard lock(mutex_);
        const auto now = Clock::now();
        for (auto it = idle_.begin(); it != idle_.end();) {
            // Another client's entries stay, as these limits are not theirs.
            if (now - it->since >= limits.idle_timeout && it->client == client) {
                stale.push_back(std::move(it->connection));
                it = idle_.erase(it);
                continue;
            }
            ++it;
        }
        // The newest first: it is the least likely to have been closed by the peer.
        for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
            if (it->client != client || !it->connection->endpoint().same_origin(endpoint) ||
                it->connection->executor() != executor) {
                continue;
            }
            found = std::move(it->connection);
            // A reverse iterator's base is one element further on; stepping once first makes base
            // name the entry just emptied.
            idle_.erase(std::next(it).base());
            break;
        }
    }
    // Only one candidate is probed: if it has ended, the caller gets null.
    if (found && !found->still_open()) found.reset();
    return found;
}

void IdleConnections::keep(std::uint64_t client, std::unique_ptr<Connection> connection, const PoolLimits& limits) {
    if (limits.max_idle_per_host == 0) return;
    // Declared before the lock, so it is destroyed after the unlock.
    std::unique_ptr<Connection> dropped;
    std::lock_guard lock(mutex_);
    auto same = [&](const Idle& idle) {
        return idle.client == client && idle.connection->endpoint().same_origin(connection->endpoint());
    };
    if (static_cast<std::size_t>(std::ranges::count_if(idle_, same)) >= limits.max_idle_per_host) {
        auto oldest = std::ranges::find_if(idle_, same);
        dropped = std::move(oldest->connection);
        idle_.erase(oldest);
    }
    idle_.push_back({client, std::move(connection), Clock::now()});
}

void IdleConnections::shutdown() {
    std::deque<Idle> closing;
    {
        std::lock_guard lock(mutex_);
        closing.swap(idle_);
    }
}

}  // namespace platform::http::client
