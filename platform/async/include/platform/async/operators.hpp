#pragma once
// `a && b` and `a || b` over two awaitables, as Boost's experimental awaitable_operators give
// them, with both sides spawned by spawn_child: wherever the sides run, cancelling one that has
// not started yet cannot end the process.
//
//   a && b: both run; the first to throw cancels the other and its exception is rethrown (both
//           threw: multiple_exceptions). Yields a tuple of the two results, the one result when
//           the other side is void, nothing when both are.
//   a || b: both run; the first to succeed cancels the other. Yields a variant indexed by the
//           side that succeeded (void as std::monostate); both threw: multiple_exceptions.
//
// Unlike Boost's, a chain (a && b && c) nests its results instead of flattening them.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/asio/this_coro.hpp>

#include <exception>
#include <optional>
#include <tuple>
#include <type_traits>
#include <variant>
#include <utility>

#include "platform/async/spawn_child.hpp"

namespace platform::async {

namespace detail {

// What a side's result is held as while the group runs: co_spawn needs a default-constructible
// value, and a void side gives std::monostate.
template <class T>
using Held = std::conditional_t<std::is_void_v<T>, std::monostate,
                                std::conditional_t<std::is_default_constructible_v<T>, T, std::optional<T>>>;

template <class T, class Executor>
asio::awaitable<Held<T>, Executor> held(asio::awaitable<T, Executor> side) {
    if constexpr (std::is_void_v<T>) {
        co_await std::move(side);
        co_return std::monostate();
    } else {
        co_return Held<T>(co_await std::move(side));
    }
}

template <class T>
T taken(Held<T>& value) {
    if constexpr (std::is_same_v<Held<T>, std::optional<T>>)
        return std::move(*value);
    else
        return std::move(value);
}

template <class T, class U>
using Both = std::conditional_t<
    std::is_void_v<T>, U, std::conditional_t<std::is_void_v<U>, T, std::tuple<T, U>>>;

template <class T>
using Alternative = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

}  // namespace detail

namespace operators {

template <class T, class U, class Executor>
boost::asio::awaitable<detail::Both<T, U>, Executor> operator&&(boost::asio::awaitable<T, Executor> t,
                                                                boost::asio::awaitable<U, Executor> u) {
    namespace asio = boost::asio;
    auto executor = co_await asio::this_coro::executor;
    auto first = spawn_child(executor, detail::held(std::move(t)));
    auto second = spawn_child(executor, detail::held(std::move(u)));
    auto [order, e0, r0, e1, r1] = co_await asio::experimental::make_parallel_group(std::move(first), std::move(second))
                                       .async_wait(asio::experimental::wait_for_one_error(), asio::deferred);
    (void)order;
    if (e0 && e1) throw asio::multiple_exceptions(e0);
    if (e0) std::rethrow_exception(e0);
    if (e1) std::rethrow_exception(e1);
    if constexpr (std::is_void_v<T> && std::is_void_v<U>)
        co_return;
    else if constexpr (std::is_void_v<T>)
        co_return detail::taken<U>(r1);
    else if constexpr (std::is_void_v<U>)
        co_return detail::taken<T>(r0);
    else
        co_return std::tuple<T, U>(detail::taken<T>(r0), detail::taken<U>(r1));
}

template <class T, class U, class Executor>
boost::asio::awaitable<std::variant<detail::Alternative<T>, detail::Alternative<U>>, Executor> operator||(
    boost::asio::awaitable<T, Executor> t, boost::asio::awaitable<U, Executor> u) {
    namespace asio = boost::asio;
    using Either = std::variant<detail::Alternative<T>, detail::Alternative<U>>;
    auto executor = co_await asio::this_coro::executor;
    auto first = spawn_child(executor, detail::held(std::move(t)));
    auto second = spawn_child(executor, detail::held(std::move(u)));
    auto [order, e0, r0, e1, r1] = co_await asio::experimental::make_parallel_group(std::move(first), std::move(second))
                                       .async_wait(asio::experimental::wait_for_one_success(), asio::deferred);
    auto from_first = [&r0]() -> Either {
        if constexpr (std::is_void_v<T>)
            return Either(std::in_place_index<0>);
        else
            return Either(std::in_place_index<0>, detail::taken<T>(r0));
    };
    auto from_second = [&r1]() -> Either {
        if constexpr (std::is_void_v<U>)
            return Either(std::in_place_index<1>);
        else
            return Either(std::in_place_index<1>, detail::taken<U>(r1));
    };
    // The side that finished first wins when both succeeded.
    if (order[0] == 0) {
        if (!e0) co_return from_first();
        if (!e1) co_return from_second();
        throw asio::multiple_exceptions(e0);
    }
    if (!e1) co_return from_second();
    if (!e0) co_return from_first();
    throw asio::multiple_exceptions(e1);
}

}  // namespace operators
}  // namespace platform::async
