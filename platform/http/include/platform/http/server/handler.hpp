#pragma once
// Typed handlers. handler(f) turns an async function whose parameters are extractors into an
// Endpoint: each parameter is read from the request in order, and the first one that refuses
// answers in place of the handler, which then does not run.
//
//   asio::awaitable<Response> show(State<Web> state, Path<std::string> id, Query<PageQuery> q);
//   router.get("/items/{id}", handler(show));
//
// An extractor is any type with
//   static asio::awaitable<std::expected<T, Response>> from_request(Request&);
// or the same without the awaitable. A parameter of type Request& receives the request itself.
// Extractors that read the body (Form) must be the last parameter, so every other input is read
// first and a refused request leaves its body unread.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "platform/http/server/request.hpp"
#include "platform/http/server/response.hpp"
#include "platform/http/server/router.hpp"

namespace platform::http {

// The router state bound with Router::with_state. Refuses with 500 when no state of the type is
// bound, which is a wiring fault.
template <class T>
class State {
public:
    explicit State(std::shared_ptr<const T> value) : value_(std::move(value)) {}
    const T& operator*() const { return *value_; }
    const T* operator->() const { return value_.get(); }
    const std::shared_ptr<const T>& shared() const { return value_; }

    static std::expected<State, Response> from_request(Request& request) {
        if (auto* slot = request.extensions().get<StateSlot<T>>()) return State(slot->value);
        return std::unexpected(Response::text(beast_http::status::internal_server_error,
                                              "Missing request extension: router state not bound"));
    }

private:
    std::shared_ptr<const T> value_;
};

// A copy of a typed extension that a layer stored. Refuses with 500 when there is none.
template <class T>
class Extension {
public:
    explicit Extension(T value) : value_(std::move(value)) {}
    T& operator*() { return value_; }
    T* operator->() { return &value_; }

    static std::expected<Extension, Response> from_request(Request& request) {
        if (auto* value = request.extensions().get<T>()) return Extension(*value);
        return std::unexpected(Response::text(beast_http::status::internal_server_error,
                                              "Missing request extension"));
    }

private:
    T value_;
};

// Percent-decodes one path parameter; the message names it when it is not UTF-8.
std::expected<std::string, Response> decode_path_param(const PathParam& param);

// The route's single path parameter, percent-decoded.
template <class T = std::string>
class Path;

template <>
class Path<std::string> {
public:
    explicit Path(std::string value) : value_(std::move(value)) {}
    const std::string& operator*() const { return value_; }
    const std::string* operator->() const { return &value_; }

    static std::expected<Path, Response> from_request(Request& request);

private:
    std::string value_;
};

// Marks extractors that consume the body.
template <class T>
inline constexpr bool reads_body = false;

namespace detail {

template <class T>
struct Signature;
template <class R, class... A>
struct Signature<R (*)(A...)> {
    using Result = R;
    using Args = std::tuple<A...>;
};
template <class R, class... A>
struct Signature<R(A...)> : Signature<R (*)(A...)> {};
template <class C, class R, class... A>
struct Signature<R (C::*)(A...) const> : Signature<R (*)(A...)> {};
template <class C, class R, class... A>
struct Signature<R (C::*)(A...)> : Signature<R (*)(A...)> {};
template <class F>
    requires requires { &F::operator(); }
struct Signature<F> : Signature<decltype(&F::operator())> {};

template <class T>
struct AwaitedResult;
template <class T>
struct AwaitedResult<asio::awaitable<T>> {
    using type = T;
};

// Storage for one parameter while the others are read.
template <class A>
struct Slot {
    std::optional<std::decay_t<A>> value;
    std::decay_t<A>&& take(Request&) { return std::move(*value); }
};
template <>
struct Slot<Request&> {
    Request& take(Request& request) { return request; }
};

template <class A>
asio::awaitable<std::optional<Response>> extract_one(Request& request, Slot<A>& slot) {
    if constexpr (std::is_same_v<A, Request&>) {
        co_return std::nullopt;
    } else {
        using T = std::decay_t<A>;
        std::optional<std::expected<T, Response>> got;
        if constexpr (std::is_same_v<decltype(T::from_request(request)), std::expected<T, Response>>) {
            got.emplace(T::from_request(request));
        } else {
            auto pending = T::from_request(request);
            got.emplace(co_await std::move(pending));
        }
        if (!*got) co_return std::move(got->error());
        slot.value.emplace(std::move(**got));
        co_return std::nullopt;
    }
}

template <std::size_t I, class Slots>
asio::awaitable<std::optional<Response>> extract_from(Request& request, Slots& slots) {
    if constexpr (I == std::tuple_size_v<Slots>) {
        co_return std::nullopt;
    } else {
        if (auto refusal = co_await extract_one(request, std::get<I>(slots))) co_return std::move(refusal);
        co_return co_await extract_from<I + 1>(request, slots);
    }
}

template <class Args>
struct SlotsOf;
template <class... A>
struct SlotsOf<std::tuple<A...>> {
    using type = std::tuple<Slot<A>...>;
    static constexpr bool body_last = [] {
        constexpr bool flags[] = {false, reads_body<std::decay_t<A>>...};
        for (std::size_t i = 1; i + 1 < std::size(flags); ++i)
            if (flags[i]) return false;
        return true;
    }();
};

template <class F>
asio::awaitable<Response> run_handler(const F& f, Request& request) {
    using Sig = Signature<std::remove_pointer_t<F>>;
    using Slots = SlotsOf<typename Sig::Args>;
    static_assert(Slots::body_last, "an extractor that reads the body must be the last parameter");
    typename Slots::type slots;
    if (auto refusal = co_await extract_from<0>(request, slots)) co_return std::move(*refusal);
    auto call = [&](auto&... slot) { return std::invoke(f, slot.take(request)...); };
    auto pending = std::apply(call, slots);
    auto result = co_await std::move(pending);
    co_return into_response(std::move(result));
}

}  // namespace detail

template <class F>
Endpoint handler(F f) {
    return [f = std::move(f)](Request& request) { return detail::run_handler(f, request); };
}

}  // namespace platform::http
