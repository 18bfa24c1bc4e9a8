#pragma once
// Runs a coroutine to completion on a small thread pool and gives its result.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <future>
#include <vector>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

namespace platform::surreal::testing {

// Runs the awaitables concurrently and gives their results in their order.
template <class T>
boost::asio::awaitable<std::vector<T>> gather(boost::asio::any_io_executor ex,
                                              std::vector<boost::asio::awaitable<T>> tasks) {
    using Op = decltype(boost::asio::co_spawn(ex, std::move(tasks.front()), boost::asio::deferred));
    std::vector<Op> ops;
    for (auto& task : tasks) ops.push_back(boost::asio::co_spawn(ex, std::move(task), boost::asio::deferred));
    auto [order, exceptions, results] =
        co_await boost::asio::experimental::make_parallel_group(std::move(ops))
            .async_wait(boost::asio::experimental::wait_for_all(), boost::asio::use_awaitable);
    co_return std::move(results);
}

// Runs one coroutine on `ex` and waits for its result, which need not be default-constructible.
template <class T>
T run_on(boost::asio::any_io_executor ex, boost::asio::awaitable<T> work) {
    std::promise<T> promise;
    auto result = promise.get_future();
    boost::asio::co_spawn(
        ex, [&]() -> boost::asio::awaitable<void> { promise.set_value(co_await std::move(work)); },
        [&](std::exception_ptr failure) {
            if (failure) promise.set_exception(failure);
        });
    return result.get();
}

template <class F>
auto run_async(F make) {
    boost::asio::thread_pool pool(4);
    auto result = boost::asio::co_spawn(pool, make(pool.get_executor()), boost::asio::use_future);
    auto value = result.get();
    pool.join();
    return value;
}

}  // namespace platform::surreal::testing
