#pragma once
// Runs one coroutine to its end on a fresh io_context, for tests. Whatever it returns must not
// hold sockets of that io_context: consume streams inside the coroutine.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <optional>

namespace testing {

namespace run_sync_detail {
template <class T>
boost::asio::awaitable<void> store_into(boost::asio::awaitable<T> work, std::optional<T>& out) {
    out.emplace(co_await std::move(work));
}
}  // namespace run_sync_detail

template <class T>
T run_sync(boost::asio::awaitable<T> work) {
    boost::asio::io_context io;
    std::optional<T> out;
    std::exception_ptr failure;
    boost::asio::co_spawn(io, run_sync_detail::store_into(std::move(work), out),
                          [&](std::exception_ptr e) { failure = e; });
    io.run();
    if (failure) std::rethrow_exception(failure);
    return std::move(*out);
}

}  // namespace testing
