#pragma once
// Blocking library work (PDF parsing and rendering, whole-file reads) on the module's thread
// pool; the awaiting coroutine resumes on its own executor. An exception escaping the job is a
// lost background task (AppError::Join).

#include <exception>
#include <string>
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

#include "common/error.hpp"

namespace ingestion_pipeline::utils {

namespace asio = boost::asio;

asio::thread_pool& blocking_pool();

// `work` returns a common::Result. Callers name the job before the co_await (g++ 12 destroys a
// capturing lambda built inside a co_await expression twice).
template <class Work>
asio::awaitable<std::invoke_result_t<Work&>> run_blocking(Work work) {
    using Out = std::invoke_result_t<Work&>;
    auto initiate = [](auto handler, Work job) {
        auto home = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
        asio::post(blocking_pool(), [handler = std::move(handler), home, job = std::move(job)]() mutable {
            Out result = [&]() -> Out {
                try {
                    return job();
                } catch (const std::exception& e) {
                    return std::unexpected(common::AppError(common::error::JoinError{common::error::JoinError::Kind::Panicked, e.what()}));
                } catch (...) {
                    return std::unexpected(common::AppError(common::error::JoinError{common::error::JoinError::Kind::Panicked, {}}));
                }
            }();
            asio::dispatch(home, [handler = std::move(handler), result = std::move(result)]() mutable {
                std::move(handler)(std::move(result));
            });
        });
    };
    return asio::async_initiate<decltype(asio::use_awaitable), void(Out)>(initiate, asio::use_awaitable, std::move(work));
}

// The whole file, read on the pool.
asio::awaitable<common::Result<std::string>> read_whole_file(std::string path);

}  // namespace ingestion_pipeline::utils
