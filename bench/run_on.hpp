#pragma once
// Runs a coroutine on a pool and waits for its result, for benchmark drivers (optional inside:
// the results here have no default).

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <optional>

namespace bench {

template <class T>
boost::asio::awaitable<std::optional<T>> as_optional(boost::asio::awaitable<T> task) {
    co_return co_await std::move(task);
}

template <class T>
T run_on(boost::asio::thread_pool& pool, boost::asio::awaitable<T> task) {
    return *boost::asio::co_spawn(pool, as_optional(std::move(task)), boost::asio::use_future).get();
}

inline void run_on(boost::asio::thread_pool& pool, boost::asio::awaitable<void> task) {
    boost::asio::co_spawn(pool, std::move(task), boost::asio::use_future).get();
}

}  // namespace bench
