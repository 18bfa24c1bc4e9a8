/*
 * Matches a call's positional and keyword arguments to a fixed list of parameter names, so that a
 * filter can read each by its index. bind_args fills a Bound with one slot per name, or returns a
 * CallError for a surplus, unknown or repeated argument. The slots point into the caller's Args,
 * so a Bound must not outlive them.
 */
#pragma once
// Binding of call arguments to parameter names, as Python does for keyword arguments.

#include <array>
#include <initializer_list>
#include <string_view>

#include "platform/jinja/value.hpp"

namespace platform::jinja {

template <std::size_t N>
struct Bound {
    std::array<const Value*, N> values{};
    const Value* get(std::size_t i) const { return values[i]; }
    // Also false for an argument passed as undefined, so the callee's default applies; get() still
    // tells that apart from one left out.
    bool has(std::size_t i) const { return values[i] && !values[i]->is_undefined(); }
};

template <std::size_t N>
CallResult<Bound<N>> bind_args(const Args& args, const std::array<std::string_view, N>& names, std::string_view callee) {
    Bound<N> bound;
    if (args.positional.size() > N)
        return std::unexpected(CallError{std::string(callee) + "() takes at most " + std::to_string(N) + " argument(s)", std::nullopt});
    for (std::size_t i = 0; i < args.positional.size(); ++i) bound.values[i] = &args.positional[i];
    for (const auto& kw : args.keyword) {
        std::size_t i = 0;
        while (i < N && names[i] != kw.name) ++i;
        if (i == N)
            return std::unexpected(CallError{std::string(callee) + "() got an unexpected keyword argument '" + std::string(kw.name) + "'", std::nullopt});
        if (bound.values[i])
            return std::unexpected(CallError{std::string(callee) + "() got multiple values for argument '" + std::string(kw.name) + "'", std::nullopt});
        bound.values[i] = &kw.value;
    }
    return bound;
}

inline CallError call_error(std::string message) { return CallError{std::move(message), std::nullopt}; }

}  // namespace platform::jinja
