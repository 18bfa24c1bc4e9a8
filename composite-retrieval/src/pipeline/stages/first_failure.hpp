#pragma once
// Joining concurrent look-ups of one stage with make_parallel_group: each look-up is a coroutine
// on one strand that completes with (exception, Result); the first failure cancels the others.

#include <boost/asio/cancellation_type.hpp>
#include <boost/system/system_error.hpp>

#include <exception>
#include <optional>

#include "common/error.hpp"

namespace composite_retrieval::pipeline::stages {

// The group's cancellation condition: a failed look-up (an error result, or an exception) ends
// the wait and cancels the look-ups still running.
struct CancelOnFailure {
    template <class T>
    boost::asio::cancellation_type_t operator()(const std::exception_ptr& exception, const common::Result<T>& result) const {
        return exception || !result ? boost::asio::cancellation_type::terminal : boost::asio::cancellation_type::none;
    }
};

// The failure of one completed look-up as an AppError, or none when it succeeded.
template <class T>
std::optional<common::AppError> failure_of(const std::exception_ptr& exception, const common::Result<T>& result) {
    if (exception) {
        try {
            std::rethrow_exception(exception);
        } catch (const std::exception& e) {
            return common::AppError::internal(e.what());
        } catch (...) {
            return common::AppError::internal("retrieval look-up failed");
        }
    }
    if (!result) return result.error();
    return std::nullopt;
}

}  // namespace composite_retrieval::pipeline::stages
