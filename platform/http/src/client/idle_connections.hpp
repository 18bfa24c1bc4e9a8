#pragma once
// Kept-alive connections waiting for their next request, per execution context: they live in a
// service of that context, so they are closed before the context goes away, whoever still holds
// the client.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution_context.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

#include "client/connection.hpp"

namespace platform::http::client {

struct PoolLimits {
    std::size_t max_idle_per_host = 0;  // 0 keeps no connection
    std::chrono::milliseconds idle_timeout{0};
};

class IdleConnections : public asio::execution_context::service {
public:
    using key_type = IdleConnections;
    static asio::execution_context::id id;

    explicit IdleConnections(asio::execution_context& context) : asio::execution_context::service(context) {}

    // A kept connection of that client to that endpoint, made on this executor, still open and
    // idle for less than the limit; none when there is no such connection.
    std::unique_ptr<Connection> take(std::uint64_t client, const Endpoint& endpoint,
                                     const asio::any_io_executor& executor, const PoolLimits& limits);
    // Keeps the connection for its next request, dropping the oldest beyond the limit.
    void keep(std::uint64_t client, std::unique_ptr<Connection> connection, const PoolLimits& limits);

private:
    void shutdown() override;

    struct Idle {
        std::uint64_t client;
        std::unique_ptr<Connection> connection;
        Clock::time_point since;
    };
    std::mutex mutex_;
    std::deque<Idle> idle_;
};

}  // namespace platform::http::client
