#pragma once
// Runs blocking file work on the store's thread pool and resumes the awaiting coroutine on its
// own executor.

#include <exception>
#include <type_traits>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/storage/store.hpp"

namespace common::storage::store {

asio::thread_pool& blocking_pool();

// g++ 12 destroys a capturing lambda twice when it is built inside a co_await expression, so
// callers name the job first. `work` returns a StoreResult; an exception escaping it becomes a Generic failure, as a lost
// background task.
// Not a coroutine itself: the job travels inside the operation, never through a coroutine frame.
template <class Work>
asio::awaitable<std::invoke_result_t<Work&>> run_blocking(Work work) {
    using Result = std::invoke_result_t<Work&>;
    auto initiate = [](auto handler, Work job) {
        // Keeps the caller's executor from running out of work while the job is away.
        auto home = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
        asio::post(blocking_pool(), [handler = std::move(handler), home, job = std::move(job)]() mutable {
            Result result = [&]() -> Result {
                try {
                    return job();
                } catch (const std::exception& e) {
                    return std::unexpected(StoreError::generic(std::string("background task lost: ") + e.what()));
                } catch (...) {
                    return std::unexpected(StoreError::generic("background task lost"));
                }
            }();
            asio::dispatch(home, [handler = std::move(handler), result = std::move(result)]() mutable {
                std::move(handler)(std::move(result));
            });
        });
    };
    return asio::async_initiate<decltype(asio::use_awaitable), void(Result)>(
        initiate, asio::use_awaitable, std::move(work));
}

}  // namespace common::storage::store
